-- The factory-wide records of tessaro-update, made once by an administrator:
--   psql -v ON_ERROR_STOP=1 -d factory -f tessaro-records.sql
-- then one login per bench (or one for all), e.g.
--   CREATE ROLE bench07 LOGIN PASSWORD '...' IN ROLE tessaro_bench;
-- Running it again changes nothing that is already there.
--
-- The benches' role may add records and bring them up to date, and read only what
-- that needs (which revision the server holds, which rows are still open). It may
-- not delete, change the table, or make anything in the schema.

BEGIN;

CREATE TABLE IF NOT EXISTS tessaro_update_records (
    id uuid PRIMARY KEY,
    started timestamptz NOT NULL,
    ended timestamptz,
    host text NOT NULL,
    user_name text NOT NULL,
    tool_version text NOT NULL,
    image_version text NOT NULL,
    cpu_id text NOT NULL,
    serial text NOT NULL,
    port text NOT NULL,
    boot_version text NOT NULL,
    generation integer NOT NULL,
    bios_before text NOT NULL,
    bios_after text NOT NULL,
    forced boolean NOT NULL,
    outcome text,
    status_code integer NOT NULL,
    status_text text NOT NULL,
    blocks_written integer NOT NULL,
    seconds double precision,
    revision bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS tessaro_update_records_serial ON tessaro_update_records (serial, started);
CREATE INDEX IF NOT EXISTS tessaro_update_records_cpu ON tessaro_update_records (cpu_id, started);
-- Open rows, for closing those of benches that never came back.
CREATE INDEX IF NOT EXISTS tessaro_update_records_open ON tessaro_update_records (started) WHERE outcome IS NULL;

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tessaro_bench') THEN
        CREATE ROLE tessaro_bench NOLOGIN;
    END IF;
END
$$;

REVOKE ALL ON tessaro_update_records FROM tessaro_bench;
GRANT USAGE ON SCHEMA public TO tessaro_bench;
GRANT INSERT ON tessaro_update_records TO tessaro_bench;
-- What the upsert of a newer revision and the closing of stale open rows change.
GRANT UPDATE (ended, port, bios_after, outcome, status_code, status_text, blocks_written, seconds, revision)
    ON tessaro_update_records TO tessaro_bench;
-- What they read to decide: the upsert reads the columns it may bring up to date,
-- PostgreSQL asks SELECT on those. Who updated which unit (serial, CPU identity,
-- host, user) stays unreadable to a bench.
GRANT SELECT (id, started, ended, port, bios_after, outcome, status_code, status_text, blocks_written, seconds,
              revision)
    ON tessaro_update_records TO tessaro_bench;

COMMIT;
