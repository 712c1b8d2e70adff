-- Stand-in for the time-series extension on a plain PostgreSQL 15 server.
--
-- Gives a database the objects the VORN family uses of the extension:
-- hypertables with chunks made as rows arrive, per-chunk compression flags,
-- continuous aggregates materialised by refresh_continuous_aggregate, the
-- background-job policies, and the information views. Load it with psql into
-- template1 (every database created afterwards carries it). Loading it again
-- is harmless. When the real extension is installed in the database it does
-- nothing.
--
-- How chunks are made: a hypertable is a native range-partitioned table with
-- a catch-all default partition, a plain table in schema _timescaledb_internal
-- that bears the hypertable's name. Rows for which a chunk exists go straight
-- to it. Rows of a new time range land in the default partition (still
-- visible through the hypertable, and still checked against its primary key);
-- a statement trigger notes that, and at commit a deferred trigger moves them
-- into new chunk tables, named _hyper_<hypertable id>_<chunk id>_chunk in
-- schema _timescaledb_internal, and attaches those as partitions. PostgreSQL
-- refuses to add partitions to a table while a statement on it is running,
-- which is why the chunks are made at commit and not during the statement.
--
-- What the server's catalogues and the information views show, as with the
-- extension:
--   - The extension's hypertable is a plain table whose own storage stays
--     empty, its rows live in its chunks. The catch-all partition stands in
--     for it where the server lists plain tables and their sizes (pg_class,
--     pg_statio_user_tables): a table named like the hypertable, as small as an
--     empty table once its rows have gone into chunks at commit, listed below
--     the chunk tables that hold the rows.
--   - A continuous aggregate keeps its rows in a materialisation hypertable,
--     _timescaledb_internal._materialized_hypertable_<id>, whose chunks span
--     ten times the interval of the raw hypertable's chunks and are made as a
--     refresh writes rows into their ranges. timescaledb_information.chunks
--     lists them under that hypertable's name (so the number of all chunks and
--     the number of a hypertable's chunks differ once an aggregate holds
--     data); timescaledb_information.hypertables lists the user's hypertables
--     only.
--
-- Where it is looser than the extension:
--   - compress_chunk only sets the chunk's flag: rows are not compressed, and
--     no compressed-data tables (compress_hyper_<id>_<n>_chunk) exist.
--   - There is no scheduler: policies are job rows that act when run_job runs
--     them.
--   - refresh_continuous_aggregate takes its bounds as one polymorphic type,
--     and SQL cannot see the types a client gave its bound parameters; the
--     statement's text shows only whether a bound is a bare parameter, an
--     untyped literal or a typed expression. So a CALL whose one bound is a
--     parameter typed by the client and whose other is a bare parameter sent
--     untyped is taken, where the extension refuses it ("could not determine
--     data type of parameter $n"); and a bare parameter typed by the client
--     beside a typed expression is refused, where the extension takes it.
--     Give both bounds their types the same way.

\set ON_ERROR_STOP on
SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') AS vorn_has_real_extension \gset
\if :vorn_has_real_extension
\echo the time-series extension is installed here; the stand-in is not loaded
\quit
\endif

SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS _timescaledb_catalog;
CREATE SCHEMA IF NOT EXISTS _timescaledb_internal;
CREATE SCHEMA IF NOT EXISTS timescaledb_information;

-- ---------------------------------------------------------------------------
-- Catalogue

CREATE TABLE IF NOT EXISTS _timescaledb_catalog.hypertable (
    id                  serial PRIMARY KEY,
    schema_name         name NOT NULL,
    table_name          name NOT NULL,
    time_column         name NOT NULL,
    time_type           regtype NOT NULL,
    chunk_interval      interval NOT NULL,
    default_partition   name NOT NULL,
    compression_enabled boolean NOT NULL DEFAULT false,
    compress_segmentby  text,
    UNIQUE (schema_name, table_name)
);

CREATE SEQUENCE IF NOT EXISTS _timescaledb_catalog.chunk_id_seq;

CREATE TABLE IF NOT EXISTS _timescaledb_catalog.chunk (
    id            integer PRIMARY KEY,
    hypertable_id integer NOT NULL,
    schema_name   name NOT NULL,
    table_name    name NOT NULL,
    range_start   timestamptz NOT NULL,
    range_end     timestamptz NOT NULL,
    is_compressed boolean NOT NULL DEFAULT false,
    creation_time timestamptz NOT NULL DEFAULT now(),
    UNIQUE (schema_name, table_name),
    UNIQUE (hypertable_id, range_start)
);

CREATE TABLE IF NOT EXISTS _timescaledb_catalog.continuous_agg (
    id            serial PRIMARY KEY,
    hypertable_id integer NOT NULL,
    view_schema   name NOT NULL,
    view_name     name NOT NULL,
    mat_schema    name NOT NULL,
    mat_table     name NOT NULL,
    bucket_column name NOT NULL,
    bucket_width  interval NOT NULL,
    refresh_query text NOT NULL,
    UNIQUE (view_schema, view_name)
);

CREATE SEQUENCE IF NOT EXISTS _timescaledb_catalog.bgw_job_id_seq START 1000 MINVALUE 1000;

CREATE TABLE IF NOT EXISTS _timescaledb_catalog.bgw_job (
    id                integer PRIMARY KEY DEFAULT nextval('_timescaledb_catalog.bgw_job_id_seq'),
    application_name  name NOT NULL,
    schedule_interval interval NOT NULL,
    max_runtime       interval NOT NULL DEFAULT interval '0',
    max_retries       integer NOT NULL DEFAULT -1,
    retry_period      interval NOT NULL,
    proc_schema       name NOT NULL DEFAULT '_timescaledb_functions',
    proc_name         name NOT NULL,
    owner             regrole NOT NULL DEFAULT current_user::regrole,
    scheduled         boolean NOT NULL DEFAULT true,
    fixed_schedule    boolean NOT NULL DEFAULT true,
    initial_start     timestamptz,
    next_start        timestamptz,
    hypertable_schema name NOT NULL,
    hypertable_name   name NOT NULL,
    config            jsonb,
    UNIQUE (proc_name, hypertable_schema, hypertable_name)
);

-- One row per transaction that left rows in a default partition; its
-- deferred trigger makes the chunks at commit.
CREATE TABLE IF NOT EXISTS _timescaledb_catalog.pending_rows (
    hypertable_id integer NOT NULL,
    xact          xid8 NOT NULL,
    PRIMARY KEY (hypertable_id, xact)
);

-- ---------------------------------------------------------------------------
-- Helpers

-- A time stamp as an unambiguous literal, whatever DateStyle and TimeZone say.
CREATE OR REPLACE FUNCTION _timescaledb_internal.time_literal(t timestamptz)
RETURNS text LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT CASE WHEN isfinite(t)
                THEN to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || '+00'
                ELSE t::text END
$$;

CREATE OR REPLACE FUNCTION public.time_bucket(bucket_width interval, ts timestamptz)
RETURNS timestamptz LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
    SELECT date_bin(bucket_width, ts, timestamptz '2000-01-03 00:00:00+00')
$$;

CREATE OR REPLACE FUNCTION public.time_bucket(bucket_width interval, ts timestamp)
RETURNS timestamp LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
    SELECT date_bin(bucket_width, ts, timestamp '2000-01-03 00:00:00')
$$;

CREATE OR REPLACE FUNCTION _timescaledb_internal.hypertable_of(rel regclass)
RETURNS _timescaledb_catalog.hypertable LANGUAGE sql STABLE AS $$
    SELECT h.* FROM _timescaledb_catalog.hypertable h
      JOIN pg_class c ON c.relname = h.table_name
      JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = h.schema_name
     WHERE c.oid = rel
$$;

-- ---------------------------------------------------------------------------
-- Chunk making

-- Statement trigger on a hypertable: when the statement left rows in the
-- default partition, have them moved into chunks at commit.
-- This and the chunk making run with the installer's rights: whoever may
-- load rows into a hypertable gets its chunks, owned by the hypertable's owner.
CREATE OR REPLACE FUNCTION _timescaledb_internal.note_new_rows()
RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    def      name;
    has_rows boolean;
BEGIN
    SELECT default_partition INTO def FROM _timescaledb_catalog.hypertable WHERE id = TG_ARGV[0]::integer;
    EXECUTE format('SELECT EXISTS (SELECT 1 FROM _timescaledb_internal.%I)', def) INTO has_rows;
    IF has_rows THEN
        INSERT INTO _timescaledb_catalog.pending_rows VALUES (TG_ARGV[0]::integer, pg_current_xact_id())
        ON CONFLICT DO NOTHING;
    END IF;
    RETURN NULL;
END
$$;

-- A new, empty chunk table of a hypertable for the range that starts at
-- range_start, recorded in the catalogue but not yet attached; its name.
CREATE OR REPLACE FUNCTION _timescaledb_internal.new_chunk_table(h _timescaledb_catalog.hypertable,
                                                                range_start timestamptz)
RETURNS name LANGUAGE plpgsql AS $$
DECLARE
    parent     text := format('%I.%I', h.schema_name, h.table_name);
    chunk_id   integer := nextval('_timescaledb_catalog.chunk_id_seq');
    chunk_name name := format('_hyper_%s_%s_chunk', h.id, chunk_id);
BEGIN
    EXECUTE format('CREATE TABLE _timescaledb_internal.%I (LIKE %s INCLUDING DEFAULTS INCLUDING STORAGE, '
                   'CONSTRAINT %I CHECK (%I >= %L::timestamptz AND %I < %L::timestamptz))',
                   chunk_name, parent, 'constraint_' || chunk_id,
                   h.time_column, _timescaledb_internal.time_literal(range_start),
                   h.time_column, _timescaledb_internal.time_literal(range_start + h.chunk_interval));
    EXECUTE format('ALTER TABLE _timescaledb_internal.%I OWNER TO %I', chunk_name,
                   (SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = parent::regclass));
    INSERT INTO _timescaledb_catalog.chunk (id, hypertable_id, schema_name, table_name, range_start, range_end)
    VALUES (chunk_id, h.id, '_timescaledb_internal', chunk_name, range_start, range_start + h.chunk_interval);
    RETURN chunk_name;
END
$$;

CREATE OR REPLACE FUNCTION _timescaledb_internal.attach_chunk(h _timescaledb_catalog.hypertable,
                                                             chunk_name name, range_start timestamptz)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('ALTER TABLE %I.%I ATTACH PARTITION _timescaledb_internal.%I FOR VALUES FROM (%L) TO (%L)',
                   h.schema_name, h.table_name, chunk_name,
                   _timescaledb_internal.time_literal(range_start),
                   _timescaledb_internal.time_literal(range_start + h.chunk_interval));
END
$$;

-- The start of the chunk range (the hypertable's interval, aligned to the
-- Unix epoch) that holds t.
CREATE OR REPLACE FUNCTION _timescaledb_internal.chunk_start(chunk_interval interval, t timestamptz)
RETURNS timestamptz LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT date_bin(chunk_interval, t, timestamptz '1970-01-01 00:00:00+00')
$$;

-- Moves every row of a hypertable's default partition into chunk tables of
-- the hypertable's interval and attaches them.
CREATE OR REPLACE FUNCTION _timescaledb_internal.make_chunks(hypertable_id integer)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    h          _timescaledb_catalog.hypertable;
    parent     text;
    def        text;
    cols       text;
    bucket     timestamptz;
    chunk_name name;
    made       integer := 0;
    new_chunks text[] := '{}';
    new_ranges timestamptz[] := '{}';
    i          integer;
BEGIN
    SELECT * INTO h FROM _timescaledb_catalog.hypertable WHERE id = hypertable_id;
    IF NOT FOUND THEN
        RETURN 0;
    END IF;
    parent := format('%I.%I', h.schema_name, h.table_name);
    def := format('_timescaledb_internal.%I', h.default_partition);
    EXECUTE format('LOCK TABLE %s IN ACCESS EXCLUSIVE MODE', def);

    SELECT string_agg(format('%I', attname), ', ' ORDER BY attnum) INTO cols
      FROM pg_attribute
     WHERE attrelid = parent::regclass AND attnum > 0 AND NOT attisdropped;

    FOR bucket IN EXECUTE format('SELECT DISTINCT _timescaledb_internal.chunk_start($1, %I) FROM %s ORDER BY 1',
                                 h.time_column, def) USING h.chunk_interval
    LOOP
        chunk_name := _timescaledb_internal.new_chunk_table(h, bucket);
        EXECUTE format('INSERT INTO _timescaledb_internal.%I (%s) SELECT %s FROM %s WHERE %I >= $1 AND %I < $2',
                       chunk_name, cols, cols, def, h.time_column, h.time_column)
            USING bucket, bucket + h.chunk_interval;
        new_chunks := new_chunks || chunk_name::text;
        new_ranges := new_ranges || bucket;
        made := made + 1;
    END LOOP;

    IF made > 0 THEN
        EXECUTE format('TRUNCATE %s', def);
        FOR i IN 1 .. made LOOP
            PERFORM _timescaledb_internal.attach_chunk(h, new_chunks[i], new_ranges[i]);
        END LOOP;
    END IF;
    RETURN made;
END
$$;

-- Makes, empty, the chunks of a hypertable that rows about to be written
-- need: one for each range holding a value of `times_column` of `source`
-- that has no chunk yet. Rows written afterwards go straight into them.
CREATE OR REPLACE FUNCTION _timescaledb_internal.make_chunks_for(hypertable_id integer, source regclass,
                                                                times_column name)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    h      _timescaledb_catalog.hypertable;
    bucket timestamptz;
    made   integer := 0;
BEGIN
    SELECT * INTO h FROM _timescaledb_catalog.hypertable WHERE id = hypertable_id;
    FOR bucket IN EXECUTE format('SELECT DISTINCT _timescaledb_internal.chunk_start($1, %I) FROM %s ORDER BY 1',
                                 times_column, source) USING h.chunk_interval
    LOOP
        CONTINUE WHEN EXISTS (SELECT 1 FROM _timescaledb_catalog.chunk k
                               WHERE k.hypertable_id = h.id AND k.range_start = bucket);
        PERFORM _timescaledb_internal.attach_chunk(h, _timescaledb_internal.new_chunk_table(h, bucket), bucket);
        made := made + 1;
    END LOOP;
    RETURN made;
END
$$;

-- Deferred trigger of pending_rows: runs once per transaction and hypertable,
-- at commit.
CREATE OR REPLACE FUNCTION _timescaledb_internal.settle_pending_rows()
RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM _timescaledb_internal.make_chunks(NEW.hypertable_id);
    DELETE FROM _timescaledb_catalog.pending_rows
     WHERE hypertable_id = NEW.hypertable_id AND xact = NEW.xact;
    RETURN NULL;
END
$$;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                    WHERE tgname = 'settle_pending_rows'
                      AND tgrelid = '_timescaledb_catalog.pending_rows'::regclass) THEN
        CREATE CONSTRAINT TRIGGER settle_pending_rows
            AFTER INSERT ON _timescaledb_catalog.pending_rows
            DEFERRABLE INITIALLY DEFERRED
            FOR EACH ROW EXECUTE FUNCTION _timescaledb_internal.settle_pending_rows();
    END IF;
END
$$;

-- ---------------------------------------------------------------------------
-- Hypertables

-- Rebuilds an empty table as a hypertable of the given id: a range-partitioned
-- table of the same name and columns (indexes, keys and defaults included)
-- with its catch-all partition, its statement trigger and its catalogue row.
-- The catch-all partition bears the table's name where that name is free in
-- _timescaledb_internal, and _hyper_<id>_0_default otherwise.
CREATE OR REPLACE FUNCTION _timescaledb_internal.make_hypertable(
    relation       regclass,
    new_id         integer,
    time_column    name,
    col_type       regtype,
    chunk_interval interval)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    sch      name;
    tbl      name;
    old_name name;
    def_name name;
    pk       name;
BEGIN
    SELECT n.nspname, c.relname INTO sch, tbl
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = relation;
    def_name := tbl;
    IF sch = '_timescaledb_internal' OR to_regclass(format('_timescaledb_internal.%I', tbl)) IS NOT NULL THEN
        def_name := format('_hyper_%s_0_default', new_id);
    END IF;
    old_name := left(format('_old_%s_%s', new_id, tbl), 63);
    EXECUTE format('ALTER TABLE %I.%I RENAME TO %I', sch, tbl, old_name);
    EXECUTE format('CREATE TABLE %I.%I (LIKE %I.%I INCLUDING ALL) PARTITION BY RANGE (%I)',
                   sch, tbl, sch, old_name, time_column);
    EXECUTE format('DROP TABLE %I.%I', sch, old_name);
    FOR pk IN SELECT conname FROM pg_constraint
               WHERE conrelid = format('%I.%I', sch, tbl)::regclass AND contype = 'p' LOOP
        EXECUTE format('ALTER TABLE %I.%I RENAME CONSTRAINT %I TO %I', sch, tbl, pk, left(tbl || '_pkey', 63));
    END LOOP;
    EXECUTE format('CREATE TABLE _timescaledb_internal.%I PARTITION OF %I.%I DEFAULT', def_name, sch, tbl);
    EXECUTE format('CREATE TRIGGER ts_note_new_rows AFTER INSERT OR UPDATE ON %I.%I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION _timescaledb_internal.note_new_rows(%L, %L)',
                   sch, tbl, new_id, def_name);
    INSERT INTO _timescaledb_catalog.hypertable
           (id, schema_name, table_name, time_column, time_type, chunk_interval, default_partition)
    VALUES (new_id, sch, tbl, time_column, col_type, chunk_interval, def_name);
END
$$;

-- Leading parameters as in the extension. The table must be empty; it is
-- rebuilt as a range-partitioned table of the same name and columns.
CREATE OR REPLACE FUNCTION public.create_hypertable(
    relation                regclass,
    time_column_name        name,
    partitioning_column     name DEFAULT NULL,
    number_partitions       integer DEFAULT NULL,
    associated_schema_name  name DEFAULT NULL,
    associated_table_prefix name DEFAULT NULL,
    chunk_time_interval     interval DEFAULT interval '7 days',
    create_default_indexes  boolean DEFAULT true,
    if_not_exists           boolean DEFAULT false,
    partitioning_func       regproc DEFAULT NULL,
    migrate_data            boolean DEFAULT false)
RETURNS TABLE (hypertable_id integer, schema_name name, table_name name, created boolean)
LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
    h         _timescaledb_catalog.hypertable;
    sch       name;
    tbl       name;
    col_type  regtype;
    has_rows  boolean;
    new_id    integer;
BEGIN
    SELECT n.nspname, c.relname INTO sch, tbl
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = relation;
    h := _timescaledb_internal.hypertable_of(relation);
    IF h.id IS NOT NULL THEN
        IF if_not_exists THEN
            RAISE NOTICE 'table "%" is already a hypertable, skipping', tbl;
            RETURN QUERY SELECT h.id, h.schema_name, h.table_name, false;
            RETURN;
        END IF;
        RAISE EXCEPTION 'table "%" is already a hypertable', tbl USING ERRCODE = 'TS110';
    END IF;
    IF partitioning_column IS NOT NULL THEN
        RAISE EXCEPTION 'space partitioning is not supported by this server' USING ERRCODE = '0A000';
    END IF;
    SELECT a.atttypid::regtype INTO col_type
      FROM pg_attribute a WHERE a.attrelid = relation AND a.attname = time_column_name AND NOT a.attisdropped;
    IF col_type IS NULL THEN
        RAISE EXCEPTION 'column "%" does not exist', time_column_name USING ERRCODE = '42703';
    END IF;
    IF col_type <> 'timestamptz'::regtype THEN
        RAISE EXCEPTION 'invalid type for dimension "%"', time_column_name
            USING ERRCODE = '22023', HINT = 'Use a column of type timestamp with time zone.';
    END IF;
    EXECUTE format('SELECT EXISTS (SELECT 1 FROM %s)', relation) INTO has_rows;
    IF has_rows THEN
        RAISE EXCEPTION 'table "%" is not empty', tbl
            USING ERRCODE = '22023', HINT = 'Create the hypertable before loading rows.';
    END IF;

    new_id := nextval(pg_get_serial_sequence('_timescaledb_catalog.hypertable', 'id'));
    PERFORM _timescaledb_internal.make_hypertable(relation, new_id, time_column_name, col_type, chunk_time_interval);
    RETURN QUERY SELECT new_id, sch, tbl, true;
END
$$;

-- Hypertables made by an earlier version of this file have their catch-all
-- partition under another name; it takes the hypertable's.
DO $$
DECLARE
    h _timescaledb_catalog.hypertable;
BEGIN
    FOR h IN SELECT * FROM _timescaledb_catalog.hypertable k
              WHERE k.schema_name <> '_timescaledb_internal' AND k.default_partition <> k.table_name
                AND to_regclass(format('_timescaledb_internal.%I', k.table_name)) IS NULL
                AND to_regclass(format('_timescaledb_internal.%I', k.default_partition)) IS NOT NULL
    LOOP
        EXECUTE format('ALTER TABLE _timescaledb_internal.%I RENAME TO %I', h.default_partition, h.table_name);
        UPDATE _timescaledb_catalog.hypertable SET default_partition = h.table_name WHERE id = h.id;
    END LOOP;
END
$$;

-- Stand-in for ALTER TABLE ... SET (timescaledb.compress, timescaledb.compress_segmentby = ...).
CREATE OR REPLACE FUNCTION _timescaledb_internal.enable_compression(hypertable regclass, segmentby text DEFAULT NULL)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    h _timescaledb_catalog.hypertable;
BEGIN
    h := _timescaledb_internal.hypertable_of(hypertable);
    IF h.id IS NULL THEN
        RAISE EXCEPTION 'table "%" is not a hypertable', hypertable USING ERRCODE = 'TS102';
    END IF;
    UPDATE _timescaledb_catalog.hypertable
       SET compression_enabled = true, compress_segmentby = segmentby
     WHERE id = h.id;
END
$$;

-- ---------------------------------------------------------------------------
-- Compression

-- The catalogue row of a chunk table, locked for the caller's update.
CREATE OR REPLACE FUNCTION _timescaledb_internal.lock_chunk(chunk regclass)
RETURNS _timescaledb_catalog.chunk LANGUAGE plpgsql AS $$
DECLARE
    c _timescaledb_catalog.chunk;
BEGIN
    SELECT k.* INTO c
      FROM _timescaledb_catalog.chunk k
      JOIN pg_class r ON r.relname = k.table_name
      JOIN pg_namespace n ON n.oid = r.relnamespace AND n.nspname = k.schema_name
     WHERE r.oid = chunk
     FOR UPDATE OF k;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'chunk not found' USING ERRCODE = 'TS103',
            DETAIL = format('"%s" is not a chunk.', chunk);
    END IF;
    RETURN c;
END
$$;

CREATE OR REPLACE FUNCTION public.compress_chunk(
    uncompressed_chunk regclass,
    if_not_compressed  boolean DEFAULT true,
    recompress         boolean DEFAULT false)
RETURNS regclass LANGUAGE plpgsql AS $$
DECLARE
    c _timescaledb_catalog.chunk;
    h _timescaledb_catalog.hypertable;
BEGIN
    c := _timescaledb_internal.lock_chunk(uncompressed_chunk);
    SELECT * INTO h FROM _timescaledb_catalog.hypertable WHERE id = c.hypertable_id;
    IF NOT h.compression_enabled THEN
        RAISE EXCEPTION 'columnstore not enabled on hypertable "%"', h.table_name USING ERRCODE = '0A000',
            HINT = 'Enable columnstore before converting chunks.';
    END IF;
    IF c.is_compressed AND NOT recompress THEN
        IF if_not_compressed THEN
            RAISE NOTICE 'chunk "%" is already converted to columnstore', c.table_name;
            RETURN uncompressed_chunk;
        END IF;
        RAISE EXCEPTION 'chunk "%" is already converted to columnstore', c.table_name USING ERRCODE = '42710';
    END IF;
    UPDATE _timescaledb_catalog.chunk SET is_compressed = true WHERE id = c.id;
    RETURN uncompressed_chunk;
END
$$;

CREATE OR REPLACE FUNCTION public.decompress_chunk(
    uncompressed_chunk regclass,
    if_compressed      boolean DEFAULT true)
RETURNS regclass LANGUAGE plpgsql AS $$
DECLARE
    c _timescaledb_catalog.chunk;
BEGIN
    c := _timescaledb_internal.lock_chunk(uncompressed_chunk);
    IF NOT c.is_compressed THEN
        IF if_compressed THEN
            RAISE NOTICE 'chunk "%" is not converted to columnstore', c.table_name;
            RETURN uncompressed_chunk;
        END IF;
        RAISE EXCEPTION 'chunk "%" is not converted to columnstore', c.table_name USING ERRCODE = '42710';
    END IF;
    UPDATE _timescaledb_catalog.chunk SET is_compressed = false WHERE id = c.id;
    RETURN uncompressed_chunk;
END
$$;

-- ---------------------------------------------------------------------------
-- Continuous aggregates
--
-- Stand-in for CREATE MATERIALIZED VIEW ... WITH (timescaledb.continuous):
-- a materialisation hypertable _timescaledb_internal._materialized_hypertable_<id>
-- with the given columns (the first one is the bucket, its time column) and a
-- view of that name over it. As with the extension, the materialisation
-- hypertable's chunks span ten times the interval of the hypertable's chunks,
-- they appear as refreshes write rows into their ranges, and the chunks view
-- lists them under the materialisation hypertable's name; the hypertables
-- view does not list it. refresh_query is the aggregate query over the
-- hypertable restricted to [$1, $2) on its time column; its output columns
-- are those of the table, in order.
CREATE OR REPLACE FUNCTION _timescaledb_internal.create_continuous_aggregate(
    view_schema   name,
    view_name     name,
    hypertable    regclass,
    bucket_width  interval,
    columns       text,
    refresh_query text)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    h        _timescaledb_catalog.hypertable;
    mat_id   integer;
    mat_name name;
    bucket   name;
BEGIN
    IF EXISTS (SELECT 1 FROM _timescaledb_catalog.continuous_agg a
                WHERE a.view_schema = create_continuous_aggregate.view_schema
                  AND a.view_name = create_continuous_aggregate.view_name) THEN
        RETURN;
    END IF;
    h := _timescaledb_internal.hypertable_of(hypertable);
    IF h.id IS NULL THEN
        RAISE EXCEPTION 'table "%" is not a hypertable', hypertable USING ERRCODE = 'TS102';
    END IF;
    mat_id := nextval(pg_get_serial_sequence('_timescaledb_catalog.hypertable', 'id'));
    mat_name := format('_materialized_hypertable_%s', mat_id);
    EXECUTE format('CREATE TABLE _timescaledb_internal.%I (%s)', mat_name, columns);
    SELECT a.attname INTO bucket FROM pg_attribute a
     WHERE a.attrelid = format('_timescaledb_internal.%I', mat_name)::regclass AND a.attnum = 1;
    EXECUTE format('CREATE INDEX %I ON _timescaledb_internal.%I (%I DESC)', mat_name || '_' || bucket || '_idx', mat_name, bucket);
    PERFORM _timescaledb_internal.make_materialization_hypertable(
        format('_timescaledb_internal.%I', mat_name)::regclass, mat_id, bucket, h.chunk_interval);
    EXECUTE format('CREATE VIEW %I.%I AS SELECT * FROM _timescaledb_internal.%I', view_schema, view_name, mat_name);
    INSERT INTO _timescaledb_catalog.continuous_agg
           (hypertable_id, view_schema, view_name, mat_schema, mat_table, bucket_column, bucket_width, refresh_query)
    VALUES (h.id, view_schema, view_name, '_timescaledb_internal', mat_name, bucket, bucket_width, refresh_query);
END
$$;

-- The materialisation table (empty) becomes a hypertable whose chunks span
-- ten times the raw hypertable's chunk interval, as the extension makes them.
CREATE OR REPLACE FUNCTION _timescaledb_internal.make_materialization_hypertable(
    mat            regclass,
    mat_id         integer,
    bucket         name,
    raw_interval   interval)
RETURNS void LANGUAGE sql AS $$
    SELECT _timescaledb_internal.make_hypertable(mat, mat_id, bucket, 'timestamptz'::regtype, raw_interval * 10)
$$;

-- Aggregates made by an earlier version of this file keep their rows in a
-- plain table: it becomes a materialisation hypertable of the same id (taken
-- from the hypertable ids when it was made), its rows are moved into chunks at
-- commit, and the view over it is made again.
DO $$
DECLARE
    a      _timescaledb_catalog.continuous_agg;
    owner  name;
    old    name;
    mat    text;
BEGIN
    FOR a IN SELECT k.* FROM _timescaledb_catalog.continuous_agg k
              WHERE to_regclass(format('%I.%I', k.mat_schema, k.mat_table)) IS NOT NULL
                AND NOT EXISTS (SELECT 1 FROM _timescaledb_catalog.hypertable h
                                 WHERE h.schema_name = k.mat_schema AND h.table_name = k.mat_table)
    LOOP
        mat := format('%I.%I', a.mat_schema, a.mat_table);
        SELECT pg_get_userbyid(c.relowner) INTO owner FROM pg_class c
         WHERE c.oid = format('%I.%I', a.view_schema, a.view_name)::regclass;
        old := left('_old_' || a.mat_table, 63);
        EXECUTE format('DROP VIEW %I.%I', a.view_schema, a.view_name);
        EXECUTE format('ALTER TABLE %s RENAME TO %I', mat, old);
        EXECUTE format('CREATE TABLE %s (LIKE %I.%I INCLUDING ALL)', mat, a.mat_schema, old);
        PERFORM _timescaledb_internal.make_materialization_hypertable(
            mat::regclass, substring(a.mat_table from '[0-9]+$')::integer, a.bucket_column,
            (SELECT h.chunk_interval FROM _timescaledb_catalog.hypertable h WHERE h.id = a.hypertable_id));
        EXECUTE format('INSERT INTO %s SELECT * FROM %I.%I', mat, a.mat_schema, old);
        EXECUTE format('DROP TABLE %I.%I', a.mat_schema, old);
        EXECUTE format('CREATE VIEW %I.%I AS SELECT * FROM %s', a.view_schema, a.view_name, mat);
        EXECUTE format('ALTER VIEW %I.%I OWNER TO %I', a.view_schema, a.view_name, owner);
    END LOOP;
END
$$;

-- The bound parameter ("$n") of the running top-level CALL of the named
-- procedure that the extension would refuse as untyped; NULL when there is
-- none. The extension declares the arguments at the given positions (or of
-- the given names) "any": each of them takes only the type it brings, and the
-- server refuses the whole statement when one is a parameter that the client
-- sent without a type ("could not determine data type of parameter $n"). A
-- procedure written in SQL declares them as one polymorphic type instead, so
-- an untyped parameter takes the type of its neighbour, or text when none has
-- one; arrived_as is the type the arguments arrived as. The statement's text
-- tells bare parameters, untyped literals (quoted strings, NULL) and typed
-- expressions apart:
--   - arrived as text: no argument brought a type, so every bare parameter
--     among them is untyped;
--   - arrived as another type: that type came from a typed expression or
--     from a parameter the client typed. Beside a typed expression, a bare
--     parameter counts as untyped. (A parameter typed by the client there is
--     refused too, though the extension would take it: the text cannot show
--     its type. Give both bounds their types the same way.)
CREATE OR REPLACE FUNCTION _timescaledb_internal.untyped_parameter(proc_name text, positions integer[], names text[],
                                                                   arrived_as regtype)
RETURNS text LANGUAGE plpgsql STABLE AS $$
DECLARE
    q     text := current_query();
    i     integer;
    ch    text;
    depth integer := 0;
    quote text;
    args  text[] := '{}';
    cur   text := '';
    m     text[];
    bare  text;
    typed boolean := false;
BEGIN
    IF q IS NULL OR q !~* '^\s*call\s' THEN
        RETURN NULL;
    END IF;
    i := position(proc_name IN lower(q));
    IF i = 0 THEN
        RETURN NULL;
    END IF;
    i := i + length(proc_name);
    WHILE i <= length(q) AND substr(q, i, 1) <> '(' LOOP
        IF substr(q, i, 1) !~ '[[:space:]"]' THEN
            RETURN NULL;
        END IF;
        i := i + 1;
    END LOOP;
    -- Split the argument list at its top-level commas.
    i := i + 1;
    WHILE i <= length(q) LOOP
        ch := substr(q, i, 1);
        IF quote IS NOT NULL THEN
            IF ch = quote THEN
                quote := NULL;
            END IF;
        ELSIF ch IN ('''', '"') THEN
            quote := ch;
        ELSIF ch IN ('(', '[') THEN
            depth := depth + 1;
        ELSIF ch IN (')', ']') AND depth > 0 THEN
            depth := depth - 1;
        ELSIF ch = ')' THEN
            args := args || cur;
            EXIT;
        ELSIF ch = ',' AND depth = 0 THEN
            args := args || cur;
            cur := '';
            i := i + 1;
            CONTINUE;
        END IF;
        cur := cur || ch;
        i := i + 1;
    END LOOP;
    FOR i IN 1 .. coalesce(array_length(args, 1), 0) LOOP
        m := regexp_match(args[i], '^\s*(?:([a-z_][a-z0-9_]*)\s*=>\s*)?(.*?)\s*$', 'is');
        CONTINUE WHEN NOT ((m[1] IS NULL AND i = ANY (positions)) OR lower(m[1]) = ANY (names));
        IF m[2] ~ '^\$[0-9]+$' THEN
            bare := coalesce(bare, m[2]);
        ELSIF m[2] !~* '^(null|e?''([^'']|'''')*'')$' THEN
            typed := true;
        END IF;
    END LOOP;
    IF arrived_as = 'text'::regtype OR typed THEN
        RETURN bare;
    END IF;
    RETURN NULL;
END
$$;
DROP FUNCTION IF EXISTS _timescaledb_internal.bare_parameter(text, integer[], text[]);

-- Materialises the whole buckets inside [window_start, window_end) (NULL
-- bounds are open ends): the buckets of the window are deleted and computed
-- again. Like the extension's procedure it refuses to run inside a
-- transaction block (explicit, or a query string of several statements) and
-- from within a function, and it refuses bounds sent as untyped bound
-- parameters.
CREATE OR REPLACE PROCEDURE public.refresh_continuous_aggregate(
    continuous_aggregate regclass,
    window_start         anycompatible,
    window_end           anycompatible,
    force                boolean DEFAULT false,
    options              jsonb DEFAULT NULL)
LANGUAGE plpgsql AS $$
DECLARE
    a          _timescaledb_catalog.continuous_agg;
    h          _timescaledb_catalog.hypertable;
    ws         timestamptz;
    we         timestamptz;
    first_b    timestamptz;
    end_b      timestamptz;
    atomic_ctx boolean := false;
    unchanged  boolean;
    call_stack text;
    untyped    text;
BEGIN
    -- Untyped literals (which the extension takes) and untyped parameters
    -- (which it refuses) arrive here alike, as text or with the type of the
    -- other bound.
    untyped := _timescaledb_internal.untyped_parameter('refresh_continuous_aggregate', '{2,3}',
                                                       '{window_start,window_end}', pg_typeof(window_start));
    IF untyped IS NOT NULL THEN
        RAISE EXCEPTION 'could not determine data type of parameter %', untyped USING ERRCODE = '42P18';
    END IF;
    -- Transaction control is refused exactly where the extension refuses to
    -- run: inside a transaction block or under a function. Inside this
    -- sub-block a COMMIT never takes effect; its error says which case holds.
    BEGIN
        COMMIT;
    EXCEPTION WHEN invalid_transaction_termination THEN
        atomic_ctx := SQLERRM <> 'cannot commit while a subtransaction is active';
    END;
    IF atomic_ctx THEN
        -- Called by other code (its lines follow ours in the call stack)?
        GET DIAGNOSTICS call_stack = PG_CONTEXT;
        IF position(E'\n' IN call_stack) > 0 THEN
            RAISE EXCEPTION 'refresh_continuous_aggregate() cannot be executed from a function'
                USING ERRCODE = '25001';
        END IF;
        RAISE EXCEPTION 'refresh_continuous_aggregate() cannot run inside a transaction block'
            USING ERRCODE = '25001';
    END IF;

    SELECT k.* INTO a
      FROM _timescaledb_catalog.continuous_agg k
      JOIN pg_class r ON r.relname = k.view_name
      JOIN pg_namespace n ON n.oid = r.relnamespace AND n.nspname = k.view_schema
     WHERE r.oid = continuous_aggregate;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'relation "%" is not a continuous aggregate', continuous_aggregate
            USING ERRCODE = '22023';
    END IF;
    SELECT * INTO h FROM _timescaledb_catalog.hypertable WHERE id = a.hypertable_id;

    ws := window_start::timestamptz;
    we := window_end::timestamptz;
    IF ws = '-infinity' THEN ws := NULL; END IF;
    IF we = 'infinity' THEN we := NULL; END IF;
    IF ws IS NOT NULL AND we IS NOT NULL AND ws >= we THEN
        RAISE EXCEPTION 'invalid refresh window' USING ERRCODE = '22023',
            DETAIL = 'The start of the window must be before the end.';
    END IF;

    -- Whole buckets only: round the start up and the end down.
    IF ws IS NOT NULL THEN
        first_b := public.time_bucket(a.bucket_width, ws);
        IF first_b < ws THEN
            first_b := first_b + a.bucket_width;
        END IF;
    END IF;
    IF we IS NOT NULL THEN
        end_b := public.time_bucket(a.bucket_width, we);
    END IF;
    IF first_b IS NOT NULL AND end_b IS NOT NULL AND first_b >= end_b THEN
        RAISE EXCEPTION 'refresh window too small' USING ERRCODE = '22023',
            DETAIL = 'The refresh window must cover at least one bucket of data.',
            HINT = 'Align the refresh window with the bucket time zone or use at least two buckets.';
    END IF;

    -- Open ends reach to the first and last rows of the hypertable.
    IF first_b IS NULL THEN
        EXECUTE format('SELECT min(%I) FROM %I.%I', h.time_column, h.schema_name, h.table_name) INTO first_b;
        first_b := public.time_bucket(a.bucket_width, first_b);
    END IF;
    IF end_b IS NULL THEN
        EXECUTE format('SELECT max(%I) FROM %I.%I', h.time_column, h.schema_name, h.table_name) INTO end_b;
        end_b := public.time_bucket(a.bucket_width, end_b) + a.bucket_width;
    END IF;
    IF first_b IS NULL OR end_b IS NULL OR first_b >= end_b THEN
        RAISE NOTICE 'continuous aggregate "%" is already up-to-date', a.view_name;
        RETURN;
    END IF;

    -- Compute the window's buckets; when they equal what is materialised,
    -- nothing needs doing.
    EXECUTE format('CREATE TEMP TABLE pg_temp.vorn_refresh_rows ON COMMIT DROP AS SELECT * FROM %I.%I LIMIT 0',
                   a.mat_schema, a.mat_table);
    EXECUTE format('INSERT INTO pg_temp.vorn_refresh_rows %s', a.refresh_query) USING first_b, end_b;
    EXECUTE format('SELECT NOT EXISTS (SELECT * FROM pg_temp.vorn_refresh_rows '
                   '                   EXCEPT ALL SELECT * FROM %1$I.%2$I WHERE %3$I >= $1 AND %3$I < $2) '
                   '   AND NOT EXISTS (SELECT * FROM %1$I.%2$I WHERE %3$I >= $1 AND %3$I < $2 '
                   '                   EXCEPT ALL SELECT * FROM pg_temp.vorn_refresh_rows)',
                   a.mat_schema, a.mat_table, a.bucket_column)
        INTO unchanged USING first_b, end_b;
    IF unchanged THEN
        RAISE NOTICE 'continuous aggregate "%" is already up-to-date', a.view_name;
    ELSE
        -- The chunks of the materialisation hypertable that the rows need
        -- are made first, so that the rows go straight into them.
        PERFORM _timescaledb_internal.make_chunks_for(m.id, 'pg_temp.vorn_refresh_rows'::regclass, a.bucket_column)
           FROM _timescaledb_catalog.hypertable m
          WHERE m.schema_name = a.mat_schema AND m.table_name = a.mat_table;
        EXECUTE format('DELETE FROM %I.%I WHERE %I >= $1 AND %I < $2',
                       a.mat_schema, a.mat_table, a.bucket_column, a.bucket_column)
            USING first_b, end_b;
        EXECUTE format('INSERT INTO %I.%I SELECT * FROM pg_temp.vorn_refresh_rows', a.mat_schema, a.mat_table);
    END IF;
    DROP TABLE pg_temp.vorn_refresh_rows;
END
$$;

-- ---------------------------------------------------------------------------
-- Policies (recorded as jobs; this server has no scheduler: run_job runs one)

CREATE OR REPLACE FUNCTION _timescaledb_internal.add_job(
    kind           text,
    proc_name      name,
    target_schema  name,
    target_name    name,
    sched          interval,
    config         jsonb,
    if_not_exists  boolean,
    target_label   text,
    initial_start  timestamptz)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    existing _timescaledb_catalog.bgw_job;
    new_id   integer;
BEGIN
    SELECT * INTO existing FROM _timescaledb_catalog.bgw_job j
     WHERE j.proc_name = add_job.proc_name
       AND j.hypertable_schema = target_schema AND j.hypertable_name = target_name;
    IF FOUND THEN
        IF if_not_exists THEN
            IF existing.config IS DISTINCT FROM config THEN
                RAISE WARNING '% policy already exists for %, skipping', kind, target_label
                    USING DETAIL = 'A policy with other settings is installed.';
            ELSE
                RAISE NOTICE '% policy already exists for %, skipping', kind, target_label;
            END IF;
            RETURN -1;
        END IF;
        RAISE EXCEPTION '% policy already exists for %', kind, target_label USING ERRCODE = '42710',
            HINT = 'Set option "if_not_exists" to true to avoid error.';
    END IF;
    new_id := nextval('_timescaledb_catalog.bgw_job_id_seq');
    INSERT INTO _timescaledb_catalog.bgw_job
           (id, application_name, schedule_interval, retry_period, proc_name,
            initial_start, next_start, hypertable_schema, hypertable_name, config)
    VALUES (new_id, format('%s Policy [%s]', initcap(kind), new_id), sched, sched, proc_name,
            initial_start, coalesce(initial_start, now() + sched), target_schema, target_name, config);
    RETURN new_id;
END
$$;

CREATE OR REPLACE FUNCTION public.add_compression_policy(
    hypertable              regclass,
    compress_after          anyelement DEFAULT NULL::interval,
    if_not_exists           boolean DEFAULT false,
    schedule_interval       interval DEFAULT NULL,
    initial_start           timestamptz DEFAULT NULL,
    timezone                text DEFAULT NULL,
    compress_created_before interval DEFAULT NULL)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    h _timescaledb_catalog.hypertable;
BEGIN
    h := _timescaledb_internal.hypertable_of(hypertable);
    IF h.id IS NULL THEN
        RAISE EXCEPTION 'table "%" is not a hypertable', hypertable USING ERRCODE = 'TS102';
    END IF;
    IF NOT h.compression_enabled THEN
        RAISE EXCEPTION 'columnstore not enabled on hypertable "%"', h.table_name USING ERRCODE = '0A000',
            HINT = 'Enable columnstore before adding a columnstore policy.';
    END IF;
    IF compress_after IS NULL AND compress_created_before IS NULL THEN
        RAISE EXCEPTION 'need to specify one of "compress_after" or "compress_created_before"'
            USING ERRCODE = '22023';
    END IF;
    RETURN _timescaledb_internal.add_job(
        'compression', 'policy_compression', h.schema_name, h.table_name,
        coalesce(schedule_interval, h.chunk_interval / 2),
        jsonb_strip_nulls(jsonb_build_object('hypertable_id', h.id,
                                             'compress_after', compress_after::text,
                                             'compress_created_before', compress_created_before::text)),
        if_not_exists, format('hypertable "%s"', h.table_name), initial_start);
END
$$;

CREATE OR REPLACE FUNCTION public.add_retention_policy(
    relation            regclass,
    drop_after          anyelement DEFAULT NULL::interval,
    if_not_exists       boolean DEFAULT false,
    schedule_interval   interval DEFAULT NULL,
    initial_start       timestamptz DEFAULT NULL,
    timezone            text DEFAULT NULL,
    drop_created_before interval DEFAULT NULL)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    h _timescaledb_catalog.hypertable;
BEGIN
    h := _timescaledb_internal.hypertable_of(relation);
    IF h.id IS NULL THEN
        RAISE EXCEPTION 'table "%" is not a hypertable', relation USING ERRCODE = 'TS102';
    END IF;
    IF drop_after IS NULL AND drop_created_before IS NULL THEN
        RAISE EXCEPTION 'need to specify one of "drop_after" or "drop_created_before"'
            USING ERRCODE = '22023';
    END IF;
    RETURN _timescaledb_internal.add_job(
        'retention', 'policy_retention', h.schema_name, h.table_name,
        coalesce(schedule_interval, interval '1 day'),
        jsonb_strip_nulls(jsonb_build_object('hypertable_id', h.id,
                                             'drop_after', drop_after::text,
                                             'drop_created_before', drop_created_before::text)),
        if_not_exists, format('hypertable "%s"', h.table_name), initial_start);
END
$$;

CREATE OR REPLACE FUNCTION public.add_continuous_aggregate_policy(
    continuous_aggregate regclass,
    start_offset         anycompatible,
    end_offset           anycompatible,
    schedule_interval    interval,
    if_not_exists        boolean DEFAULT false,
    initial_start        timestamptz DEFAULT NULL,
    timezone             text DEFAULT NULL)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    a _timescaledb_catalog.continuous_agg;
BEGIN
    SELECT k.* INTO a
      FROM _timescaledb_catalog.continuous_agg k
      JOIN pg_class r ON r.relname = k.view_name
      JOIN pg_namespace n ON n.oid = r.relnamespace AND n.nspname = k.view_schema
     WHERE r.oid = continuous_aggregate;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'relation "%" is not a continuous aggregate', continuous_aggregate
            USING ERRCODE = '22023';
    END IF;
    IF start_offset IS NOT NULL AND end_offset IS NOT NULL
       AND start_offset::interval - end_offset::interval < 2 * a.bucket_width THEN
        RAISE EXCEPTION 'policy refresh window too small' USING ERRCODE = '22023',
            DETAIL = 'The start and end offsets must cover at least two buckets in the valid time range of type "timestamp with time zone".';
    END IF;
    RETURN _timescaledb_internal.add_job(
        'refresh continuous aggregate', 'policy_refresh_continuous_aggregate', a.mat_schema, a.mat_table,
        schedule_interval,
        jsonb_build_object('end_offset', end_offset::text, 'start_offset', start_offset::text,
                           'mat_hypertable_id', substring(a.mat_table from '[0-9]+$')::integer),
        if_not_exists, format('"%s"', a.view_name), initial_start);
END
$$;

-- Runs a job once, at once, in the calling session, as the extension's
-- scheduler would: retention drops the chunks whose range ends before now()
-- less drop_after, compression compresses those that end before now() less
-- compress_after, and a refresh policy refreshes its aggregate over
-- [now() - start_offset, now() - end_offset).
CREATE OR REPLACE PROCEDURE public.run_job(job_id integer)
LANGUAGE plpgsql AS $$
DECLARE
    j    _timescaledb_catalog.bgw_job;
    k    _timescaledb_catalog.chunk;
    a    _timescaledb_catalog.continuous_agg;
    h_id integer;
    ws   timestamptz;
    we   timestamptz;
BEGIN
    SELECT * INTO j FROM _timescaledb_catalog.bgw_job b WHERE b.id = job_id;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'job % not found', job_id USING ERRCODE = '42704';
    END IF;
    h_id := (j.config->>'hypertable_id')::integer;
    IF j.proc_name = 'policy_retention' THEN
        FOR k IN SELECT * FROM _timescaledb_catalog.chunk c
                  WHERE c.hypertable_id = h_id
                    AND (c.range_end <= now() - (j.config->>'drop_after')::interval
                         OR c.creation_time < now() - (j.config->>'drop_created_before')::interval)
                  ORDER BY c.range_start
        LOOP
            EXECUTE format('DROP TABLE %I.%I', k.schema_name, k.table_name);
            DELETE FROM _timescaledb_catalog.chunk c WHERE c.id = k.id;
        END LOOP;
    ELSIF j.proc_name = 'policy_compression' THEN
        FOR k IN SELECT * FROM _timescaledb_catalog.chunk c
                  WHERE c.hypertable_id = h_id AND NOT c.is_compressed
                    AND (c.range_end <= now() - (j.config->>'compress_after')::interval
                         OR c.creation_time < now() - (j.config->>'compress_created_before')::interval)
                  ORDER BY c.range_start
        LOOP
            PERFORM public.compress_chunk(format('%I.%I', k.schema_name, k.table_name)::regclass);
        END LOOP;
    ELSIF j.proc_name = 'policy_refresh_continuous_aggregate' THEN
        SELECT * INTO a FROM _timescaledb_catalog.continuous_agg c
         WHERE c.mat_schema = j.hypertable_schema AND c.mat_table = j.hypertable_name;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'continuous aggregate of job % not found', job_id USING ERRCODE = '42704';
        END IF;
        ws := now() - (j.config->>'start_offset')::interval;
        we := now() - (j.config->>'end_offset')::interval;
        CALL public.refresh_continuous_aggregate(format('%I.%I', a.view_schema, a.view_name)::regclass, ws, we);
    ELSE
        RAISE EXCEPTION 'job % (%) cannot be run by this server', job_id, j.proc_name USING ERRCODE = '0A000';
    END IF;
    UPDATE _timescaledb_catalog.bgw_job b SET next_start = now() + b.schedule_interval WHERE b.id = job_id;
END
$$;

CREATE OR REPLACE FUNCTION _timescaledb_internal.remove_job(proc_name name, target_schema name, target_name name,
                                                            if_exists boolean, kind text, target_label text)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM _timescaledb_catalog.bgw_job j
     WHERE j.proc_name = remove_job.proc_name
       AND j.hypertable_schema = target_schema AND j.hypertable_name = target_name;
    IF NOT FOUND THEN
        IF if_exists THEN
            RAISE NOTICE '% policy not found for %, skipping', kind, target_label;
        ELSE
            RAISE EXCEPTION '% policy not found for %', kind, target_label USING ERRCODE = '42704';
        END IF;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION public.remove_compression_policy(hypertable regclass, if_exists boolean DEFAULT false)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
    h _timescaledb_catalog.hypertable;
BEGIN
    h := _timescaledb_internal.hypertable_of(hypertable);
    IF h.id IS NULL THEN
        RAISE EXCEPTION 'table "%" is not a hypertable', hypertable USING ERRCODE = 'TS102';
    END IF;
    PERFORM _timescaledb_internal.remove_job('policy_compression', h.schema_name, h.table_name, if_exists,
                                             'compression', format('hypertable "%s"', h.table_name));
    RETURN true;
END
$$;

CREATE OR REPLACE FUNCTION public.remove_retention_policy(relation regclass, if_exists boolean DEFAULT false)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    h _timescaledb_catalog.hypertable;
BEGIN
    h := _timescaledb_internal.hypertable_of(relation);
    IF h.id IS NULL THEN
        RAISE EXCEPTION 'table "%" is not a hypertable', relation USING ERRCODE = 'TS102';
    END IF;
    PERFORM _timescaledb_internal.remove_job('policy_retention', h.schema_name, h.table_name, if_exists,
                                             'retention', format('hypertable "%s"', h.table_name));
END
$$;

-- ---------------------------------------------------------------------------
-- Information views

CREATE OR REPLACE VIEW timescaledb_information.hypertables AS
SELECT h.schema_name                                   AS hypertable_schema,
       h.table_name                                    AS hypertable_name,
       pg_get_userbyid(c.relowner)::name               AS owner,
       1::smallint                                     AS num_dimensions,
       (SELECT count(*) FROM _timescaledb_catalog.chunk k WHERE k.hypertable_id = h.id) AS num_chunks,
       h.compression_enabled                           AS compression_enabled,
       NULL::name[]                                    AS tablespaces,
       h.time_column                                   AS primary_dimension,
       h.time_type                                     AS primary_dimension_type
  FROM _timescaledb_catalog.hypertable h
  JOIN pg_namespace n ON n.nspname = h.schema_name
  JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = h.table_name
 -- The user's hypertables only: not the aggregates' materialisation hypertables.
 WHERE NOT EXISTS (SELECT 1 FROM _timescaledb_catalog.continuous_agg a
                    WHERE a.mat_schema = h.schema_name AND a.mat_table = h.table_name);

-- The chunks of every hypertable, the materialisation hypertables' included.
CREATE OR REPLACE VIEW timescaledb_information.chunks AS
SELECT h.schema_name         AS hypertable_schema,
       h.table_name          AS hypertable_name,
       k.schema_name         AS chunk_schema,
       k.table_name          AS chunk_name,
       h.time_column         AS primary_dimension,
       h.time_type           AS primary_dimension_type,
       k.range_start         AS range_start,
       k.range_end           AS range_end,
       NULL::bigint          AS range_start_integer,
       NULL::bigint          AS range_end_integer,
       k.is_compressed       AS is_compressed,
       NULL::name            AS chunk_tablespace,
       k.creation_time       AS chunk_creation_time
  FROM _timescaledb_catalog.chunk k
  JOIN _timescaledb_catalog.hypertable h ON h.id = k.hypertable_id;

CREATE OR REPLACE VIEW timescaledb_information.jobs AS
SELECT j.id                AS job_id,
       j.application_name  AS application_name,
       j.schedule_interval AS schedule_interval,
       j.max_runtime       AS max_runtime,
       j.max_retries       AS max_retries,
       j.retry_period      AS retry_period,
       j.proc_schema       AS proc_schema,
       j.proc_name         AS proc_name,
       j.owner             AS owner,
       j.scheduled         AS scheduled,
       j.fixed_schedule    AS fixed_schedule,
       j.config            AS config,
       j.next_start        AS next_start,
       j.initial_start     AS initial_start,
       j.hypertable_schema AS hypertable_schema,
       j.hypertable_name   AS hypertable_name,
       NULL::name          AS check_schema,
       NULL::name          AS check_name
  FROM _timescaledb_catalog.bgw_job j;

CREATE OR REPLACE VIEW timescaledb_information.continuous_aggregates AS
SELECT h.schema_name  AS hypertable_schema,
       h.table_name   AS hypertable_name,
       a.view_schema  AS view_schema,
       a.view_name    AS view_name,
       pg_get_userbyid(c.relowner)::name AS view_owner,
       true           AS materialized_only,
       false          AS compression_enabled,
       a.mat_schema   AS materialization_hypertable_schema,
       a.mat_table    AS materialization_hypertable_name,
       pg_get_viewdef(c.oid) AS view_definition,
       true           AS finalized
  FROM _timescaledb_catalog.continuous_agg a
  JOIN _timescaledb_catalog.hypertable h ON h.id = a.hypertable_id
  JOIN pg_namespace n ON n.nspname = a.view_schema
  JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = a.view_name;

GRANT USAGE ON SCHEMA timescaledb_information, _timescaledb_internal, _timescaledb_catalog TO PUBLIC;
GRANT SELECT ON ALL TABLES IN SCHEMA timescaledb_information TO PUBLIC;
GRANT SELECT ON ALL TABLES IN SCHEMA _timescaledb_catalog TO PUBLIC;

RESET client_min_messages;
