// Chunk selection and chunk data export.
#include <poll.h>

#include <bit>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <mutex>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "internal.h"

namespace packager {

namespace {

using Clock = std::chrono::steady_clock;

using vorn::pq::Result;

// The result and the connection are both passed because callers use either one: after a failed
// PQsendQuery the result is null, so the message can only come from the connection.
std::string failure_text(const PGresult* res, PGconn* conn) { return vorn::pq::primary_message(res, conn); }

// A time stamp literal for the COPY text, which takes no bound parameters.
std::string timestamp_literal(PGconn* conn, const DateTime& t) {
    // Any std::exception from quoting is rethrown as Error, so callers of the export functions see
    // only one error type from this step.
    try {
        return vorn::pq::quote_literal(conn, t.sql_text());
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

int to_int(const char* s) {
    int v = 0;
    const char* end = s + std::strlen(s);
    // from_chars does not skip spaces or accept a leading '+', and the check on `p` rejects
    // trailing text. So "", " 7" and "12a" all throw, as does a value beyond int range, which
    // shows up as a nonzero `ec`.
    auto [p, ec] = std::from_chars(s, end, v);
    if (ec != std::errc() || p != end) throw Error(std::string("unexpected number text: ") + s);
    return v;
}

// "YYYY-MM-DD HH24:MI:SS.US" plus the offset in seconds.
DateTime wall_clock(const char* text, const char* offset) {
    DateTime d;
    std::string s = text;
    // The server text is the session's local wall clock without an offset, so "+00" makes it parse
    // as given instead of being shifted. The real offset is then kept separately. For example,
    // text ending "08:00:00.000000" with offset "28800" keeps 08:00 and records 28800 seconds.
    s += "+00";
    if (!detail::parse_server_timestamptz(s, d)) throw Error("unexpected time stamp text: " + std::string(text));
    d.utc_offset_seconds = to_int(offset);
    return d;
}

double parse_double(const char* s, size_t len) {
    double v = 0;
    auto [p, ec] = std::from_chars(s, s + len, v);
    // The whole text must be consumed, and only a range error is tolerated beside success.
    // from_chars also reads the server's "NaN" and "Infinity" spellings, since it ignores case for
    // "nan", "inf" and "infinity".
    if (p != s + len || (ec != std::errc() && ec != std::errc::result_out_of_range))
        throw Error("unexpected number text: " + std::string(s, len));
    return v;
}

// The double nearest to the shortest decimal text of a real value, which is
// what a reader of the server's text for the value gets (a stored 0.1 becomes
// the double nearest to 0.1, not the widened float).
class RealToDouble {
public:
    RealToDouble() {
        // NaN input returns at the `f != f` check before any lookup. So no looked-up key can equal
        // this filler, and an untouched slot never produces a false hit.
        for (auto& e : cache_) e.bits = 0xFFFFFFFFu;  // a NaN pattern, never looked up
    }
    double operator()(std::uint32_t bits) {
        const float f = std::bit_cast<float>(bits);
        // The comparison is false only for NaN, which maps to a double NaN whatever its payload
        // bits were.
        if (f != f) return std::numeric_limits<double>::quiet_NaN();
        // Below 2^24 = 16777216, an integral float is exact and its shortest decimal text is its
        // own digits. Widening it therefore gives the same double as parsing that text. For
        // example, 3.0f gives 3.0, and the slower text round trip is skipped.
        if (f == std::trunc(f) && std::fabs(f) < 16777216.0f) return static_cast<double>(f);
        // Infinities keep their value when widened; no decimal text is involved.
        if (std::isinf(f)) return static_cast<double>(f);
        // A multiplicative hash: the top 12 bits of the 32-bit product select one of 4096 slots
        // (2^32 >> 20 = 2^12). A collision simply overwrites the slot, so the cache is
        // direct-mapped and never grows.
        Entry& e = cache_[(bits * 2654435761u) >> 20];
        if (e.bits == bits) return e.value;
        char buf[32];
        // Without a precision argument, to_chars writes the shortest text that reads back as the
        // same float. For example, 0.1f becomes "0.1", and parsing that as a double gives 0.1
        // instead of 0.100000001490116…
        auto res = std::to_chars(buf, buf + sizeof buf, f);
        double d = 0;
        std::from_chars(buf, res.ptr, d);
        e.bits = bits;
        e.value = d;
        return d;
    }

private:
    struct Entry {
        std::uint32_t bits;
        double value;
    };
    Entry cache_[4096];
};

// COPY binary data is in network byte order, so these helpers assemble each integer from its most
// significant byte first.
inline std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const unsigned char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// Microseconds since 2000-01-01 UTC (the binary form of a time stamp) as
// seconds since the Unix epoch: the double nearest to the exact decimal value.
double epoch_seconds(std::int64_t us2000) {
    // The server encodes 'infinity' and '-infinity' time stamps as the extreme int64 values, so
    // these become IEEE infinities instead of huge finite numbers.
    if (us2000 == std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<double>::infinity();
    if (us2000 == std::numeric_limits<std::int64_t>::min()) return -std::numeric_limits<double>::infinity();
    // 946684800 seconds separate the Unix epoch from the 2000-01-01 origin of the binary form.
    constexpr std::int64_t kShift = 946684800LL * 1000000LL;
    const std::int64_t us = us2000 + kShift;
    constexpr std::int64_t kExact = std::int64_t(1) << 53;
    // Below 2^53 in magnitude, the microsecond count converts to double exactly, and 1e6 is exact
    // too. The division is then the only rounding, so the result is the double nearest the true
    // quotient.
    if (us > -kExact && us < kExact) return static_cast<double>(us) / 1e6;  // both exact: one rounding
    char buf[48];
    const std::int64_t whole = us / 1000000, frac = us % 1000000;
    // Larger counts go through decimal text that strtod rounds once. The "-" is added by hand only
    // when `whole` is 0, because the sign is otherwise carried by `whole`. For example, us =
    // -500000 gives whole 0 and frac -500000, written as "-0.500000".
    std::snprintf(buf, sizeof buf, "%s%lld.%06lld", (us < 0 && whole == 0) ? "-" : "", static_cast<long long>(whole),
                  static_cast<long long>(frac < 0 ? -frac : frac));
    return std::strtod(buf, nullptr);
}

// Decoder of the binary COPY stream of (timestamptz, int4, float4) rows.
class BinaryRowParser {
public:
    // Decoded rows are appended to the caller's ChunkRows, which must outlive the parser.
    explicit BinaryRowParser(ChunkRows& rows) : rows_(rows) {}

    // Consumes as many whole items of data as it can; returns the bytes used.
    size_t feed(const unsigned char* data, size_t len) {
        size_t pos = 0;
        if (!header_done_) {
            static const unsigned char sig[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 0};
            // The header is the 11-byte signature, a 4-byte flags word and a 4-byte extension
            // length, 19 bytes in all. Returning 0 leaves every byte to be offered again together
            // with more data.
            if (len < 19) return 0;
            if (std::memcmp(data, sig, 11) != 0) throw Error("unexpected COPY data");
            const std::uint32_t ext = be32(data + 15);
            if (len < 19 + ext) return 0;
            // The header extension is skipped unread; only its length is used.
            pos = 19 + ext;
            header_done_ = true;
        }
        while (!finished_) {
            if (len - pos < 2) break;
            const auto fields = static_cast<std::int16_t>(be16(data + pos));
            // A field count of -1 is the stream trailer. After it, the loop stops, and any later
            // call consumes nothing more.
            if (fields == -1) {
                finished_ = true;
                pos += 2;
                break;
            }
            if (fields != 3) throw Error("unexpected COPY row with " + std::to_string(fields) + " fields");
            // Fixed layout of a well-formed row: 2 + (4+8) + (4+4) + (4+4) bytes,
            // with a NULL value shortening the last field to its length word.
            if (len - pos < 2 + 12 + 8 + 4) break;
            const unsigned char* p = data + pos + 2;
            // A length other than 8 rejects both a NULL time stamp (length -1) and any malformed
            // field.
            if (static_cast<std::int32_t>(be32(p)) != 8) throw Error("unexpected time stamp field");
            const double ts = epoch_seconds(static_cast<std::int64_t>(be64(p + 4)));
            p += 12;
            if (static_cast<std::int32_t>(be32(p)) != 4) throw Error("tag_id is NULL or malformed");
            const auto tag = static_cast<std::int32_t>(be32(p + 4));
            p += 8;
            const auto vlen = static_cast<std::int32_t>(be32(p));
            double value;
            if (vlen == -1) {
                // A NULL value is carried as NaN, the same as in export_tsdata_by_query.
                value = std::numeric_limits<double>::quiet_NaN();
                p += 4;
            } else if (vlen == 4) {
                if (len - pos < 2 + 12 + 8 + 8) break;
                value = real_(be32(p + 4));
                p += 8;
            } else {
                throw Error("unexpected value field");
            }
            // All three columns grow together, so their lengths stay equal, and they are only
            // touched once the whole row is known to be present.
            rows_.time_stamp.push_back(ts);
            rows_.tag_id.push_back(tag);
            rows_.value.push_back(value);
            // `pos` moves only past complete rows. An incomplete row at the end is therefore left
            // to the caller to carry into the next call.
            pos = static_cast<size_t>(p - data);
        }
        return pos;
    }

    bool finished() const { return finished_; }
    bool header_done() const { return header_done_; }

private:
    ChunkRows& rows_;
    RealToDouble real_;
    bool header_done_ = false;
    bool finished_ = false;
};

// Decodes blocks of the binary COPY stream on a thread of its own.
class BlockParser {
public:
    // `thread_` is declared last, so it is constructed after every other member, and run() starts
    // with a fully built object.
    explicit BlockParser(ChunkRows& rows) : parser_(rows), thread_([this] { run(); }) {}
    // The destructor stops and joins the thread, so the thread never runs on destroyed members,
    // even when the caller unwinds through an exception.
    ~BlockParser() { abandon(); }

    // Hands a block over; waits while too many are queued. Throws the
    // parser's error once it has failed.
    void push(std::vector<unsigned char> block) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait blocks while 16 blocks are already queued, which bounds memory to about 16 MiB
        // of pending data. It also wakes on a parser error or a stop, so the receiving thread
        // cannot stay blocked when the consumer has quit.
        space_.wait(lock, [&] { return queue_.size() < kQueued || error_ || stop_; });
        // Once decoding has failed, the pending block is not queued, and the parser's own
        // exception reaches the receiving loop.
        if (error_) std::rethrow_exception(error_);
        queue_.push_back(std::move(block));
        ready_.notify_one();
    }
    // Waits for every block to be decoded; throws when the stream was incomplete.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Once closed, run() drains what is queued and then returns instead of waiting for
            // more.
            closed_ = true;
            ready_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        // `error_` is read without the lock because join() has already synchronized with every
        // write the thread made.
        if (error_) std::rethrow_exception(error_);
        // The stream is incomplete if the trailer was never seen or if undecoded bytes remain
        // after it.
        if (!parser_.finished() || !carry_.empty()) throw Error("COPY data ended early");
    }
    // Stops the thread without waiting for the queued blocks.
    void abandon() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // `stop_` wakes both waits. run() returns at its next check even with blocks still
            // queued, and a blocked push() returns.
            stop_ = true;
            ready_.notify_one();
            space_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }
    // The value is read without the lock; it is only meaningful after finish() or abandon() has
    // joined the thread.
    double busy_seconds() const { return busy_; }

private:
    static constexpr size_t kQueued = 16;

    void run() {
        for (;;) {
            std::vector<unsigned char> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || closed_ || stop_; });
                // The thread ends on a stop, or when the stream is closed and the queue is empty.
                // A close with blocks still queued keeps it decoding.
                if (stop_ || queue_.empty()) return;
                block = std::move(queue_.front());
                queue_.pop_front();
                // Removing a block frees room, so one waiting push() may continue.
                space_.notify_one();
            }
            const auto t0 = Clock::now();
            try {
                // With no leftover bytes, the block is decoded in place and only its undecoded
                // tail is copied. Otherwise the block is appended to the leftover, so a row split
                // across two blocks is decoded as one piece. For example, a 10-byte partial row at
                // the end of one block is joined to the start of the next.
                if (carry_.empty()) {
                    const size_t used = parser_.feed(block.data(), block.size());
                    carry_.assign(block.begin() + static_cast<std::ptrdiff_t>(used), block.end());
                } else {
                    carry_.insert(carry_.end(), block.begin(), block.end());
                    const size_t used = parser_.feed(carry_.data(), carry_.size());
                    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The error is stored under the lock, and every waiting push() is woken so that it
                // rethrows instead of waiting for space that will never come.
                error_ = std::current_exception();
                space_.notify_all();
                return;
            }
            // Only decoding time is counted, not the waits for blocks, so it measures the parser's
            // own work.
            busy_ += std::chrono::duration<double>(Clock::now() - t0).count();
        }
    }

    BinaryRowParser parser_;
    std::vector<unsigned char> carry_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<std::vector<unsigned char>> queue_;
    bool closed_ = false, stop_ = false;
    std::exception_ptr error_;
    double busy_ = 0;
    std::thread thread_;  // last: starts once everything above exists
};

// Waits until the connection's socket has data, at most a few milliseconds.
void wait_readable(PGconn* conn) {
    // The socket is polled for at most 10 ms, and the outcome is ignored. Callers re-check through
    // PQconsumeInput, so a timeout or error only ends the pause. Without a socket, the call
    // returns at once.
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (p.fd < 0) return;
    ::poll(&p, 1, 10);
}

// Ends a statement or copy that is still running so that the connection is
// idle again.
void abandon_copy(PGconn* conn) {
    if (PGcancel* c = PQgetCancel(conn)) {
        char err[256];
        // The cancel request's error text is written to `err` and not used; the draining below
        // runs either way.
        PQcancel(c, err, sizeof err);
        PQfreeCancel(c);
    }
    auto drop_copy_data = [conn] {
        char* buf = nullptr;
        while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
    };
    drop_copy_data();
    while (PGresult* r = PQgetResult(conn)) {
        const ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        // Another COPY OUT result means one more stream must be drained before PQgetResult can
        // advance. COPY IN or BOTH would wait for data from this side, so the loop stops there
        // instead of hanging.
        if (st == PGRES_COPY_OUT) drop_copy_data();
        else if (st == PGRES_COPY_IN || st == PGRES_COPY_BOTH) break;
    }
}

}  // namespace

std::vector<ChunkInfo> list_valid_chunks(PGconn* conn, const DateTime& start, const DateTime& end) {
    if (!conn) throw Error("no connection");
    // A chunk is chosen if it spans the start, spans the end, or starts inside [start, end). For a
    // chunk [00:00, 06:00) with start 03:00 and end 09:00, the first test holds because 00:00 ≤
    // 03:00 and 06:00 > 03:00.
    static const char* sql =
        "\n        SELECT chunk_name, range_start, range_end, is_compressed,"
        "\n               to_char(range_start, 'YYYY-MM-DD HH24:MI:SS.US'), EXTRACT(TIMEZONE FROM range_start)::int,"
        "\n               to_char(range_end, 'YYYY-MM-DD HH24:MI:SS.US'), EXTRACT(TIMEZONE FROM range_end)::int"
        "\n        FROM timescaledb_information.chunks"
        "\n        WHERE hypertable_name = 'tsdata'"
        "\n        AND ("
        "\n            (range_start <= $1 AND range_end > $2) OR"
        "\n            (range_start < $3 AND range_end >= $4) OR"
        "\n            (range_start >= $5 AND range_start < $6)"
        "\n        )"
        "\n        ORDER BY range_start;";
    const std::string s = start.sql_text(), e = end.sql_text();
    // The two texts are bound three times each, as text parameters whose types the server infers
    // from the comparisons.
    const char* values[6] = {s.c_str(), s.c_str(), e.c_str(), e.c_str(), s.c_str(), e.c_str()};
    Result res(PQexecParams(conn, sql, 6, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) throw Error(failure_text(res.get(), conn));
    std::vector<ChunkInfo> out;
    const int n = PQntuples(res.get());
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ChunkInfo c;
        c.chunk_name = PQgetvalue(res.get(), i, 0);
        // A boolean in text form reads "t" or "f"; anything other than "t" counts as not
        // compressed.
        c.is_compressed = std::strcmp(PQgetvalue(res.get(), i, 3), "t") == 0;
        // Columns 1 and 2 are not read. The to_char text and the session-zone offset give each
        // bound as a local wall clock with its offset.
        c.range_start = wall_clock(PQgetvalue(res.get(), i, 4), PQgetvalue(res.get(), i, 5));
        c.range_end = wall_clock(PQgetvalue(res.get(), i, 6), PQgetvalue(res.get(), i, 7));
        out.push_back(std::move(c));
    }
    return out;
}

ChunkRows export_tsdata_via_copy(PGconn* conn, const DateTime& start, const DateTime& end,
                                 const std::function<void()>& idle) {
    if (!conn) throw Error("no connection");
    // COPY takes no bound parameters, so both bounds are embedded as quoted literals. Only rows of
    // quality 256 or with no quality are selected.
    const std::string sql =
        "\n        COPY ("
        "\n            SELECT time_stamp, tag_id, value"
        "\n            FROM public.tsdata"
        "\n            WHERE time_stamp >= " +
        timestamp_literal(conn, start) + " AND time_stamp < " + timestamp_literal(conn, end) +
        "\n            AND (value_quality = 256 OR value_quality IS NULL)"
        "\n            ORDER BY time_stamp ASC"
        "\n        ) TO STDOUT WITH (FORMAT BINARY)";

    auto& times = detail::stage_times();
    const auto t0 = Clock::now();
    // The statement is sent without blocking, and every wait for the server
    // (its start, which may wait for locks and sort the rows, and each pause
    // in the stream) is spent in short polls that call `idle` in between.
    if (!PQsendQuery(conn, sql.c_str())) throw Error(failure_text(nullptr, conn));
    for (;;) {
        if (!PQconsumeInput(conn)) break;  // PQgetResult reports the failure
        // Once the connection is no longer busy, a result is ready: either the COPY OUT start or
        // an error.
        if (!PQisBusy(conn)) break;
        if (idle) {
            try {
                idle();
            } catch (...) {
                // If `idle` throws, the statement is cancelled and drained first, so the
                // connection can take a new command before the exception leaves.
                abandon_copy(conn);
                throw;
            }
        }
        wait_readable(conn);
    }
    Result res(PQgetResult(conn));
    if (PQresultStatus(res.get()) != PGRES_COPY_OUT) {
        const std::string msg = failure_text(res.get(), conn);
        // The remaining results are drained so the connection returns to idle before the error is
        // thrown.
        res.reset();
        while (PGresult* r = PQgetResult(conn)) PQclear(r);
        throw Error(msg);
    }
    // The COPY OUT result carries no rows; the data arrives through PQgetCopyData.
    res.reset();

    // This thread receives the stream in blocks of about 1 MiB; a parser
    // thread decodes them meanwhile. At most kQueued blocks wait in between.
    ChunkRows rows;
    BlockParser parser(rows);
    constexpr size_t kBlock = 1 << 20;
    std::vector<unsigned char> block;
    // The size is checked only after a whole message is appended, so a block can pass 1 MiB. The
    // extra 4096 bytes of capacity absorb a typical final message without a reallocation.
    block.reserve(kBlock + 4096);
    bool in_copy = true;
    try {
        for (;;) {
            char* msg = nullptr;
            // In async mode, 0 means no complete message is buffered yet, rather than the end of
            // data.
            int n = PQgetCopyData(conn, &msg, 1);
            if (n == 0) {
                if (idle) idle();
                wait_readable(conn);
                if (!PQconsumeInput(conn)) {
                    // Messages read before PQconsumeInput failed are taken first. Only when none
                    // are left is the failure turned into -2.
                    n = PQgetCopyData(conn, &msg, 1);  // what was read before the failure, then -2
                    if (n == 0) n = -2;
                }
                if (n == 0) continue;
            }
            if (n > 0) {
                block.insert(block.end(), reinterpret_cast<unsigned char*>(msg),
                             reinterpret_cast<unsigned char*>(msg) + n);
                PQfreemem(msg);
                if (block.size() >= kBlock) {
                    // `block` is moved away and then replaced by a new vector, so the next append
                    // never relies on the state of a moved-from vector.
                    parser.push(std::move(block));  // throws the parser's error
                    block = std::vector<unsigned char>();
                    block.reserve(kBlock + 4096);
                    if (idle) idle();
                }
                continue;
            }
            // A negative count ends the copy at the protocol level, so abandon_copy is no longer
            // needed: -1 is the normal end and -2 is a failure.
            in_copy = false;
            if (n == -1) break;
            Result failed(PQgetResult(conn));
            throw Error(failure_text(failed.get(), conn));
        }
        // After -1, the copy only counts as successful if the final result is COMMAND_OK. Every
        // later result is cleared before the check throws.
        Result fin(PQgetResult(conn));
        const bool ok = PQresultStatus(fin.get()) == PGRES_COMMAND_OK;
        const std::string err = ok ? std::string() : failure_text(fin.get(), conn);
        fin.reset();
        while (PGresult* r = PQgetResult(conn)) PQclear(r);
        if (!ok) throw Error(err);
        // The last, partial block is pushed even when it is empty, then finish() waits for every
        // block to be decoded.
        parser.push(std::move(block));
        parser.finish();  // throws when the data was incomplete or malformed
    } catch (...) {
        // The parser thread is stopped first, so it no longer writes `rows`. The server copy is
        // cancelled only if the stream is still open.
        parser.abandon();
        if (in_copy) abandon_copy(conn);
        while (PGresult* r = PQgetResult(conn)) PQclear(r);
        times.parse_s += parser.busy_seconds();
        times.transfer_s += std::chrono::duration<double>(Clock::now() - t0).count();
        throw;
    }
    // `parse_s` is the decoding thread's busy time. It overlaps `transfer_s`, which covers the
    // whole call from sending the statement.
    times.parse_s += parser.busy_seconds();
    times.transfer_s += std::chrono::duration<double>(Clock::now() - t0).count();
    return rows;
}

ChunkRows export_tsdata_by_query(PGconn* conn, const DateTime& start, const DateTime& end) {
    if (!conn) throw Error("no connection");
    // EXTRACT(EPOCH …) is returned as text in seconds, and parse_double rounds it once to the
    // nearest double.
    static const char* sql =
        "\n        SELECT EXTRACT(EPOCH FROM time_stamp) AS epoch_ts, "
        "\n               tag_id, "
        "\n               value"
        "\n        FROM public.tsdata"
        "\n        WHERE time_stamp >= $1"
        "\n        AND time_stamp < $2"
        "\n        AND (value_quality = 256 OR value_quality IS NULL)"
        "\n        ORDER BY time_stamp ASC;";
    const std::string s = start.sql_text(), e = end.sql_text();
    const char* values[2] = {s.c_str(), e.c_str()};
    Result res(PQexecParams(conn, sql, 2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) throw Error(failure_text(res.get(), conn));
    ChunkRows rows;
    const int n = PQntuples(res.get());
    // All three columns are reserved for the full row count and grow in step, one entry each per
    // row.
    rows.time_stamp.reserve(static_cast<size_t>(n));
    rows.tag_id.reserve(static_cast<size_t>(n));
    rows.value.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // A NULL time or tag aborts the export, while a NULL value becomes NaN as in the COPY
        // path.
        if (PQgetisnull(res.get(), i, 0) || PQgetisnull(res.get(), i, 1)) throw Error("unexpected NULL time or tag");
        rows.time_stamp.push_back(
            parse_double(PQgetvalue(res.get(), i, 0), static_cast<size_t>(PQgetlength(res.get(), i, 0))));
        rows.tag_id.push_back(to_int(PQgetvalue(res.get(), i, 1)));
        rows.value.push_back(PQgetisnull(res.get(), i, 2)
                                 ? std::numeric_limits<double>::quiet_NaN()
                                 : parse_double(PQgetvalue(res.get(), i, 2),
                                                static_cast<size_t>(PQgetlength(res.get(), i, 2))));
    }
    return rows;
}

}  // namespace packager
