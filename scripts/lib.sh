# Shared steps of scripts/test and scripts/run. Sourced, not run.
# shellcheck shell=bash

VORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PG_BIN=/usr/lib/postgresql/15/bin
VORN_PG_OS_USER=vornpg

die() { echo "error: $*" >&2; exit 1; }
step() { echo "==> $*"; }

# Debian packages the build, the tests and the demo need.
VORN_PACKAGES=(build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev libpq-dev libzip-dev libminizip-dev zipcmp rapidjson-dev libgtest-dev
  postgresql-15 postgresql-client-15 python3 python3-numpy
  xvfb xauth fonts-noto-cjk fonts-noto-color-emoji)
# What the bounded fuzz run (scripts/fuzz, in CI) needs besides: clang's libFuzzer.
VORN_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

vorn_install_packages() {
  local wanted=("${VORN_PACKAGES[@]}" "$@") missing=()
  local p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing Debian packages: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "packages missing (${missing[*]}) and not root: install them with apt-get"
    sudo="sudo"
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq || die "apt-get update failed"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/tmp/vorn-apt.log 2>&1 || { tail -20 /tmp/vorn-apt.log >&2; die "apt-get install failed (log: /tmp/vorn-apt.log)"; }
  # The server package starts a cluster of its own on 5432; we never use it.
  if command -v pg_ctlcluster >/dev/null && [ -d /etc/postgresql/15/main ]; then
    $sudo pg_ctlcluster 15 main stop >/dev/null 2>&1 || true
  fi
}

# vorn_build BUILD_DIR [cmake args...]
vorn_build() {
  local dir=$1; shift
  step "configuring $dir"
  cmake -S "$VORN_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log" >&2; die "cmake configure failed"; }
  step "building $dir"
  cmake --build "$dir" -j "$(nproc)" || die "build failed in $dir"
}

# Runs a command as the unprivileged server account when we are root
# (initdb refuses to run as root).
vorn_as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$VORN_PG_OS_USER" -- "$@"
  else
    "$@"
  fi
}

vorn_ensure_pg_account() {
  [ "$(id -u)" -eq 0 ] || return 0
  id "$VORN_PG_OS_USER" >/dev/null 2>&1 && return 0
  useradd --system --no-create-home --shell /usr/sbin/nologin "$VORN_PG_OS_USER" \
    || die "cannot create the server account $VORN_PG_OS_USER"
}

vorn_free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# True when a program holds the loopback port (listens on it, or is bound to
# it). Checked the way the server binds its own socket, with SO_REUSEADDR, so
# that connections of a server stopped a moment ago, still in TIME_WAIT, do not
# count: PostgreSQL can start on that port at once.
vorn_port_in_use() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
PY
}

# vorn_sanitized COMMAND [ARGS...]
# Runs a command of the sanitizer build (build-asan/): every sanitizer report
# of every process it starts goes to a file of its own, and any such file
# fails the run, whatever the exit status of the process that wrote it.
vorn_sanitized() {
  local reports status=0
  reports=$(mktemp -d /tmp/vorn-sanitizer.XXXXXX) || die "cannot make a temporary directory"
  chmod 1777 "$reports"
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$VORN_ROOT/scripts/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1" \
    "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "error: sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
  fi
  rm -rf "$reports"
  return $status
}

vorn_new_password() {
  head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24
}

# vorn_cluster_init DATADIR PASSWORD
# Creates a cluster owned by the server account, superuser "postgres",
# password authentication only, loopback only.
vorn_cluster_init() {
  local data=$1 password=$2
  mkdir -p "$data" || die "cannot create $data"
  [ "$(id -u)" -eq 0 ] && chown "$VORN_PG_OS_USER" "$data"
  chmod 700 "$data"
  local pwfile
  pwfile=$(mktemp)
  printf '%s\n' "$password" >"$pwfile"
  chmod 600 "$pwfile"
  [ "$(id -u)" -eq 0 ] && chown "$VORN_PG_OS_USER" "$pwfile"
  vorn_as_pg "$PG_BIN/initdb" -D "$data" -U postgres --pwfile="$pwfile" --auth=scram-sha-256 \
    --encoding=UTF8 --locale=C.UTF-8 >"$data.initdb.log" 2>&1
  local rc=$?
  rm -f "$pwfile"
  [ $rc -eq 0 ] || { cat "$data.initdb.log" >&2; die "initdb failed"; }
}

# vorn_cluster_start DATADIR PORT [extra postgres options]
vorn_cluster_start() {
  local data=$1 port=$2; shift 2
  if vorn_port_in_use "$port"; then die "port $port on 127.0.0.1 is in use by a program listening there"; fi
  local log="$data/server.log"
  vorn_as_pg "$PG_BIN/pg_ctl" -D "$data" -l "$log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories='' -c max_connections=200 $*" \
    start >/dev/null || { tail -20 "$log" >&2; die "the PostgreSQL server did not start (port $port)"; }
}

vorn_cluster_stop() {
  local data=$1
  [ -f "$data/postmaster.pid" ] || return 0
  vorn_as_pg "$PG_BIN/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
}

# Loads the extension stand-in and the family template into the server that
# the libpq environment (PGHOST, PGPORT, PGUSER, PGPASSWORD) names.
vorn_load_schema() {
  "$VORN_ROOT/scripts/load-schema" || die "loading the stand-in and the family template failed"
}
