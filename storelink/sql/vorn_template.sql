-- The family schema of the VORN databases. Run with psql inside database
-- vorn_template; every family database is a copy of it. Works with the
-- time-series extension (2.11 or newer) and with the project's stand-in for
-- it; where the two need different statements, the script branches on
-- whether the extension is installed. Running it again changes nothing.

\set ON_ERROR_STOP on
SET client_min_messages = warning;

-- The extension, when the server has it loaded.
SELECT (EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'timescaledb')
        AND current_setting('shared_preload_libraries') ~ 'timescaledb') AS vorn_can_load_extension
\gset
\if :vorn_can_load_extension
CREATE EXTENSION IF NOT EXISTS timescaledb;
\endif

DO $do$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb')
       AND to_regproc('_timescaledb_internal.enable_compression') IS NULL THEN
        RAISE EXCEPTION 'neither the time-series extension nor its stand-in is installed in database %',
            current_database();
    END IF;
END
$do$;

-- ---------------------------------------------------------------------------
-- Enumerated types

DO $do$
BEGIN
    IF to_regtype('public.status_enum') IS NULL THEN
        CREATE TYPE public.status_enum AS ENUM ('ACTIVE', 'INACTIVE', 'MAINTENANCE', 'ERROR', 'DISABLED');
    END IF;
    IF to_regtype('public.protocol_enum') IS NULL THEN
        CREATE TYPE public.protocol_enum AS ENUM ('OPC-UA', 'OPC-DA', 'MODBUS-TCP', 'MODBUS-RTU', 'MQTT',
                                                 'IEC-104', 'S7', 'HTTP', 'SIMULATION');
    END IF;
END
$do$;

-- ---------------------------------------------------------------------------
-- Configuration tables (references between them are not enforced)

CREATE TABLE IF NOT EXISTS public.units (
    unit_id      integer PRIMARY KEY,
    unit_name    text,
    unit_name_zh text,
    unit_symbol  text,
    unit_type    text,
    description  jsonb,
    created_at   timestamptz DEFAULT now(),
    updated_at   timestamptz DEFAULT now()
);

CREATE TABLE IF NOT EXISTS public.metrics (
    metric_id          integer PRIMARY KEY,
    metric_name        text,
    metric_name_zh     text,
    unit_id            integer,
    data_type          text,
    aggregation_method text,
    retention_policy   jsonb,
    description        jsonb,
    created_at         timestamptz DEFAULT now(),
    updated_at         timestamptz DEFAULT now()
);

CREATE TABLE IF NOT EXISTS public.sources (
    source_id     integer PRIMARY KEY,
    source_name   text,
    source_type   text,
    interval_msec integer,
    status        public.status_enum,
    protocol      public.protocol_enum,
    endpoint      text,
    auth_config   jsonb,
    conn_policy   jsonb,
    created_at    timestamptz DEFAULT now(),
    updated_at    timestamptz DEFAULT now(),
    description   jsonb
);

CREATE TABLE IF NOT EXISTS public.tags (
    tag_id         integer PRIMARY KEY,
    tag_name       text,
    description    jsonb,
    is_deleted     boolean DEFAULT false,
    metric_id      integer,
    positive_error double precision,
    negative_error double precision,
    source_id      integer,
    source_tagname text,
    created_at     timestamptz DEFAULT now(),
    updated_at     timestamptz DEFAULT now()
);

-- ---------------------------------------------------------------------------
-- Time series: weekly chunks, compression segmented by tag

CREATE TABLE IF NOT EXISTS public.tsdata (
    time_stamp    timestamptz NOT NULL,
    tag_id        integer NOT NULL,
    value         real,
    value_quality smallint,
    PRIMARY KEY (time_stamp, tag_id)
);

DO $do$
BEGIN
    PERFORM public.create_hypertable('public.tsdata', 'time_stamp',
                                     chunk_time_interval => INTERVAL '7 days', if_not_exists => true);
END
$do$;

-- Where the extension and its stand-in differ, psql branches at top level, so
-- that the extension's statements run as plain statements.
SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') AS vorn_real_extension,
       EXISTS (SELECT 1 FROM timescaledb_information.hypertables
                WHERE hypertable_schema = 'public' AND hypertable_name = 'tsdata' AND compression_enabled)
           AS vorn_compression_on,
       to_regclass('public.tsdata_minutely') IS NULL AS vorn_need_minutely,
       to_regclass('public.tsdata_hourly') IS NULL AS vorn_need_hourly,
       to_regclass('public.tsdata_daily') IS NULL AS vorn_need_daily
\gset

\if :vorn_real_extension

\if :vorn_compression_on
\else
ALTER TABLE public.tsdata SET (timescaledb.compress, timescaledb.compress_segmentby = 'tag_id');
\endif

-- Continuous aggregates over the rows of quality NULL or 256. A NaN value
-- counts as missing, as NULL does: a package carries a missing value as NaN
-- and the import stores it so, and one NaN would spoil its whole bucket. The
-- stand-in's aggregates below take the same values.
\if :vorn_need_minutely
CREATE MATERIALIZED VIEW public.tsdata_minutely
    WITH (timescaledb.continuous, timescaledb.materialized_only = true) AS
SELECT time_bucket(INTERVAL '1 minute', time_stamp) AS bucket_minute, tag_id,
       first(nullif(value, 'NaN'), time_stamp) AS first_value, avg(nullif(value, 'NaN'))::real AS avg_value,
       max(nullif(value, 'NaN')) AS max_value, min(nullif(value, 'NaN')) AS min_value
  FROM public.tsdata
 WHERE value_quality IS NULL OR value_quality = 256
 GROUP BY 1, 2
WITH NO DATA;
\endif
\if :vorn_need_hourly
CREATE MATERIALIZED VIEW public.tsdata_hourly
    WITH (timescaledb.continuous, timescaledb.materialized_only = true) AS
SELECT time_bucket(INTERVAL '1 hour', time_stamp) AS bucket_hour, tag_id,
       first(nullif(value, 'NaN'), time_stamp) AS first_value, avg(nullif(value, 'NaN'))::real AS avg_value,
       max(nullif(value, 'NaN')) AS max_value, min(nullif(value, 'NaN')) AS min_value
  FROM public.tsdata
 WHERE value_quality IS NULL OR value_quality = 256
 GROUP BY 1, 2
WITH NO DATA;
\endif
\if :vorn_need_daily
CREATE MATERIALIZED VIEW public.tsdata_daily
    WITH (timescaledb.continuous, timescaledb.materialized_only = true) AS
SELECT time_bucket(INTERVAL '1 day', time_stamp) AS bucket_day, tag_id,
       first(nullif(value, 'NaN'), time_stamp) AS first_value, avg(nullif(value, 'NaN'))::real AS avg_value,
       max(nullif(value, 'NaN')) AS max_value, min(nullif(value, 'NaN')) AS min_value
  FROM public.tsdata
 WHERE value_quality IS NULL OR value_quality = 256
 GROUP BY 1, 2
WITH NO DATA;
\endif

\else

-- The stand-in: compression flag, and aggregates as materialisation tables
-- behind views, refreshed over [$1, $2) of the time column.
SELECT _timescaledb_internal.enable_compression('public.tsdata', 'tag_id') AS vorn_ignored
\gset

SELECT count(_timescaledb_internal.create_continuous_aggregate(
           'public', s.view_name, 'public.tsdata', s.width,
           format('%I timestamptz NOT NULL, tag_id integer NOT NULL, first_value real, '
                  'avg_value real, max_value real, min_value real', s.bucket),
           format('SELECT public.time_bucket(%L::interval, time_stamp), tag_id, '
                  '(array_agg(nullif(value, ''NaN'') ORDER BY time_stamp))[1], avg(nullif(value, ''NaN''))::real, '
                  'max(nullif(value, ''NaN'')), min(nullif(value, ''NaN'')) '
                  'FROM public.tsdata WHERE time_stamp >= $1 AND time_stamp < $2 '
                  'AND (value_quality IS NULL OR value_quality = 256) GROUP BY 1, 2',
                  s.width))) AS vorn_ignored
  FROM (VALUES ('tsdata_minutely', 'bucket_minute', INTERVAL '1 minute'),
               ('tsdata_hourly',   'bucket_hour',   INTERVAL '1 hour'),
               ('tsdata_daily',    'bucket_day',    INTERVAL '1 day')) AS s(view_name, bucket, width)
\gset

\endif

-- ---------------------------------------------------------------------------
-- Retention setting: one row, id = true. A new database keeps its time
-- series for 1200 months: the server's retention job must not delete the older
-- rows that an import brings in; a user shortens the period in the retention
-- editor.

CREATE TABLE IF NOT EXISTS public.global_retention_config (
    id               boolean PRIMARY KEY DEFAULT true CHECK (id),
    retention_months integer NOT NULL DEFAULT 1200 CHECK (retention_months BETWEEN 0 AND 1200),
    retention_days   integer NOT NULL DEFAULT 0 CHECK (retention_days BETWEEN 0 AND 365),
    updated_at       timestamptz NOT NULL DEFAULT now()
);

INSERT INTO public.global_retention_config (id) VALUES (true) ON CONFLICT (id) DO NOTHING;

-- A template made when the default was 12 months takes the new default; a
-- family database keeps what its user set.
ALTER TABLE public.global_retention_config ALTER COLUMN retention_months SET DEFAULT 1200;
DO $do$
BEGIN
    IF current_database() = 'vorn_template' THEN
        UPDATE public.global_retention_config SET retention_months = 1200
         WHERE id AND retention_months = 12 AND retention_days = 0;
    END IF;
END
$do$;

CREATE OR REPLACE FUNCTION public.global_retention_config_touch()
RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.updated_at := clock_timestamp();
    RETURN NEW;
END
$$;

-- The retention period of the row, as an interval; NULL when it keeps everything.
CREATE OR REPLACE FUNCTION public.retention_interval()
RETURNS interval LANGUAGE sql STABLE AS $$
    SELECT make_interval(months => retention_months, days => retention_days)
      FROM public.global_retention_config
     WHERE id AND (retention_months > 0 OR retention_days > 0)
$$;

-- A changed setting replaces the retention policy, once policies are installed.
CREATE OR REPLACE FUNCTION public.global_retention_config_apply()
RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    keep interval;
BEGIN
    IF NEW.id AND EXISTS (SELECT 1 FROM timescaledb_information.jobs
                           WHERE proc_name = 'policy_retention'
                             AND hypertable_schema = 'public' AND hypertable_name = 'tsdata') THEN
        PERFORM public.remove_retention_policy('public.tsdata', if_exists => true);
        keep := public.retention_interval();
        IF keep IS NOT NULL THEN
            PERFORM public.add_retention_policy('public.tsdata', keep, if_not_exists => true);
        END IF;
    END IF;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS global_retention_config_touch ON public.global_retention_config;
CREATE TRIGGER global_retention_config_touch
    BEFORE UPDATE ON public.global_retention_config
    FOR EACH ROW EXECUTE FUNCTION public.global_retention_config_touch();

DROP TRIGGER IF EXISTS global_retention_config_apply ON public.global_retention_config;
CREATE TRIGGER global_retention_config_apply
    AFTER UPDATE OF retention_months, retention_days ON public.global_retention_config
    FOR EACH ROW EXECUTE FUNCTION public.global_retention_config_apply();

-- ---------------------------------------------------------------------------
-- Server-side policies of a new family database; run once after creating it.
-- Running it again leaves the installed policies as they are.

CREATE OR REPLACE FUNCTION public.install_policies()
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    keep interval;
BEGIN
    PERFORM public.add_compression_policy('public.tsdata', INTERVAL '7 days', if_not_exists => true);
    keep := public.retention_interval();
    IF keep IS NOT NULL THEN
        PERFORM public.add_retention_policy('public.tsdata', keep, if_not_exists => true);
    END IF;
    PERFORM public.add_continuous_aggregate_policy('public.tsdata_minutely',
        start_offset => INTERVAL '2 hours', end_offset => INTERVAL '1 minute',
        schedule_interval => INTERVAL '1 minute', if_not_exists => true);
    PERFORM public.add_continuous_aggregate_policy('public.tsdata_hourly',
        start_offset => INTERVAL '3 days', end_offset => INTERVAL '1 hour',
        schedule_interval => INTERVAL '1 hour', if_not_exists => true);
    PERFORM public.add_continuous_aggregate_policy('public.tsdata_daily',
        start_offset => INTERVAL '30 days', end_offset => INTERVAL '1 day',
        schedule_interval => INTERVAL '1 day', if_not_exists => true);
END
$$;

-- ---------------------------------------------------------------------------

RESET client_min_messages;

DO $do$
BEGIN
    IF current_database() = 'vorn_template' THEN
        ALTER DATABASE vorn_template IS_TEMPLATE true;
    END IF;
END
$do$;
