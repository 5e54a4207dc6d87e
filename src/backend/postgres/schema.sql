-- The shared document store of Nookling on PostgreSQL, version 3.
--
-- Every installation connects to this database directly, so the clients are
-- not trusted: they hold no privilege on any table and reach the data only
-- through the SECURITY DEFINER functions below, which check every rule with
-- the old and the new document and identify the caller by session_user (the
-- login role of the connection, which no SET can change).
--
-- Roles (cluster-wide):
--   nookling_owner    NOLOGIN, CREATEROLE; owns the schema, tables, functions
--   nookling_account  NOLOGIN group of the account roles; EXECUTE on the data
--                     functions only
--   nookling_signup   LOGIN with the password given at setup; EXECUTE on
--                     create_account() and schema_version() only
--   nookling_a_<hex>  one LOGIN role per anonymous account, made by
--                     create_account(), member of nookling_account
--
-- Who may reach whom: a users document is read by its owner and the owner's
-- friends only; a stranger learns the fields a code lookup returns, and only
-- with the exact invite code (lookups are rate-limited per account, per
-- client address and on the whole server). A
-- friendship is created only with a user whose code the creator looked up
-- within the last hour, or with a friend. Pokes go between friends only.
--
-- Sessions: accounts have no temporary tables or large objects; their
-- statements and idle transactions are limited by role settings, and
-- nookling.reap(), run by every write, every client's health check and the
-- server's schedule (upkeep()), ends the sessions that overrode them,
-- restores changed role settings, drops accounts that were never used and
-- removes delivered pokes past their retention. The functions serialise on
-- advisory locks whose numbers derive from a secret seed, and advisory locks
-- are the owner's alone: no account can take a lock another account's work
-- would wait for. Deleting an account removes everything of its users. Changes of friendships and pokes are
-- announced on one channel per account whose name only that account can
-- learn; changes of a user's profile on one channel per user whose name only
-- the owner and the user's current friends learn, replaced whenever one of
-- the user's friendships ends (session_channels()). A write thus sends one
-- notification, however many friends follow it.
--
-- The limits live in nookling.settings (see the defaults below); the setup
-- tool may change them.
--
-- Documents are stored in the tagged JSON form of FieldValue: every field
-- value is a one-key object ("n", "b", "i", "d", "s", "t", "a", "m"; in writes
-- also {"st": true}, the server's time, and {"del": true}, removal).
--
-- Errors raised for the client use their own SQLSTATEs, which the engine maps:
--   NK400 invalid argument, NK403 permission denied, NK404 not found,
--   NK409 already exists, NK413 too large, NK429 rate limit or quota reached.
--
-- Run as a superuser inside one transaction; running it again is harmless.

SELECT pg_catalog.pg_advisory_xact_lock(7262158253);

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'nookling_owner') THEN
        CREATE ROLE nookling_owner NOLOGIN CREATEROLE;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'nookling_account') THEN
        CREATE ROLE nookling_account NOLOGIN;
    END IF;
    -- It can log in once setup has given it a password.
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'nookling_signup') THEN
        CREATE ROLE nookling_signup NOLOGIN;
    END IF;
END
$$;

ALTER ROLE nookling_owner NOLOGIN CREATEROLE;
ALTER ROLE nookling_account NOLOGIN;
-- Lets the owner put new account roles into the group on servers where
-- CREATEROLE alone no longer allows it (PostgreSQL 16 and later).
GRANT nookling_account TO nookling_owner WITH ADMIN OPTION;
-- The reaper reads every session's state and ends account sessions.
GRANT pg_signal_backend, pg_read_all_stats TO nookling_owner;

-- No temporary tables in this database, no large objects for anyone but
-- superusers: an account has no use for either.
DO $$
BEGIN
    EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
END
$$;
REVOKE EXECUTE ON FUNCTION pg_catalog.lo_creat(integer), pg_catalog.lo_create(oid),
    pg_catalog.lo_from_bytea(oid, bytea), pg_catalog.lo_import(text),
    pg_catalog.lo_import(text, oid), pg_catalog.lo_put(oid, bigint, bytea),
    pg_catalog.lo_open(oid, integer), pg_catalog.lo_unlink(oid)
    FROM PUBLIC;
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
-- Advisory locks are for the owner's functions alone: an account that could
-- take one on the key a function serialises on (and sit idle holding it)
-- would make everybody else's writes, pokes, lookups and sign-ups wait.
DO $$
DECLARE
    v_function regprocedure;
BEGIN
    FOR v_function IN
        SELECT p.oid::regprocedure FROM pg_catalog.pg_proc p
        WHERE p.pronamespace = 'pg_catalog'::regnamespace AND p.proname LIKE 'pg\_%advisory\_%'
    LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', v_function);
        EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO nookling_owner', v_function);
    END LOOP;
END
$$;

CREATE SCHEMA IF NOT EXISTS nookling AUTHORIZATION nookling_owner;
ALTER SCHEMA nookling OWNER TO nookling_owner;
REVOKE ALL ON SCHEMA nookling FROM PUBLIC;
GRANT USAGE ON SCHEMA nookling TO nookling_account, nookling_signup;

-- Functions are executable by PUBLIC unless revoked; nothing of the owner's is.
ALTER DEFAULT PRIVILEGES FOR ROLE nookling_owner REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;
ALTER DEFAULT PRIVILEGES FOR ROLE nookling_owner REVOKE ALL ON TABLES FROM PUBLIC;
ALTER DEFAULT PRIVILEGES FOR ROLE nookling_owner REVOKE ALL ON SEQUENCES FROM PUBLIC;

-- Everything from here on belongs to the owner.
SET LOCAL ROLE nookling_owner;

-- One store-wide counter: every write gets a larger version than any before.
CREATE SEQUENCE IF NOT EXISTS nookling.versions AS bigint;

CREATE TABLE IF NOT EXISTS nookling.documents (
    collection text COLLATE "C" NOT NULL,
    id text COLLATE "C" NOT NULL,
    data jsonb NOT NULL,
    version bigint NOT NULL,
    PRIMARY KEY (collection, id)
);
-- When the document was last written: delivered pokes are kept
-- retention_days from their delivery.
ALTER TABLE nookling.documents
    ADD COLUMN IF NOT EXISTS written_at timestamptz NOT NULL DEFAULT pg_catalog.now();
CREATE INDEX IF NOT EXISTS documents_delivered_pokes ON nookling.documents (written_at)
    WHERE collection = 'pokes' AND data -> 'status' = '{"s": "delivered"}'::jsonb;
-- Serves the Equal and ArrayContains filters through containment (@>).
CREATE INDEX IF NOT EXISTS documents_data ON nookling.documents USING gin (data jsonb_path_ops);

-- No two users documents hold the same "inviteCode" string: a write that would
-- share one fails with unique_violation (23505). Before the index exists, users
-- sharing a code with a less recently written document lose theirs and publish
-- a new one the next time they go online.
DO $$
DECLARE
    v_id text;
BEGIN
    IF to_regclass('nookling.documents_users_invite_code') IS NULL THEN
        FOR v_id IN
            SELECT d.id FROM nookling.documents d
            WHERE d.collection = 'users' AND d.data -> 'inviteCode' ->> 's' IS NOT NULL
              AND EXISTS (SELECT FROM nookling.documents e
                          WHERE e.collection = 'users'
                            AND e.data -> 'inviteCode' ->> 's' = d.data -> 'inviteCode' ->> 's'
                            AND e.version < d.version)
        LOOP
            UPDATE nookling.documents d
            SET data = d.data - 'inviteCode', version = nextval('nookling.versions')
            WHERE d.collection = 'users' AND d.id = v_id;
        END LOOP;
    END IF;
END
$$;
CREATE UNIQUE INDEX IF NOT EXISTS documents_users_invite_code
    ON nookling.documents ((data -> 'inviteCode' ->> 's')) WHERE collection = 'users';

-- An account owns the user id whose users document or photo it writes first.
CREATE TABLE IF NOT EXISTS nookling.user_owners (
    user_id text COLLATE "C" PRIMARY KEY,
    account name NOT NULL
);
CREATE INDEX IF NOT EXISTS user_owners_account ON nookling.user_owners (account);

-- The channel each user's profile changes are announced on (user_channel()).
CREATE TABLE IF NOT EXISTS nookling.user_channels (
    user_id text COLLATE "C" PRIMARY KEY,
    channel text NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS nookling.files (
    path text COLLATE "C" PRIMARY KEY,
    owner name NOT NULL,
    bytes bytea NOT NULL,
    version bigint NOT NULL
);
-- Photos are compressed already; uncompressed storage also lets octet_length
-- answer without reading the bytes.
ALTER TABLE nookling.files ALTER COLUMN bytes SET STORAGE EXTERNAL;

-- Mutation ids already applied, so that a write queued offline and sent twice
-- is applied once.
CREATE TABLE IF NOT EXISTS nookling.mutations (
    id text COLLATE "C" PRIMARY KEY,
    account name NOT NULL,
    applied_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);

-- Deleted accounts whose roles are still to be dropped: a session cannot drop
-- its own login role, so the next account creation does it.
CREATE TABLE IF NOT EXISTS nookling.retired_accounts (
    account name PRIMARY KEY
);

-- The limits the functions enforce; setup may change them (ON CONFLICT keeps
-- a server's own values when the script runs again).
CREATE TABLE IF NOT EXISTS nookling.settings (
    key text PRIMARY KEY,
    value numeric NOT NULL
);
INSERT INTO nookling.settings (key, value) VALUES
    ('name_length', 100),                   -- characters of "name"
    ('status_length', 500),                 -- characters of "status"
    ('message_length', 2000),               -- characters of a note's "message"
    ('animation_length', 64),               -- characters of a poke's "animation"
    ('lookups_per_10_minutes', 10),         -- code lookups per account
    ('failed_lookups_per_day', 20),         -- lookups that found nobody, per account
    ('lookups_per_address_per_10_minutes', 30), -- from one client address, any accounts
    ('failed_lookups_per_address_per_day', 60),
    ('lookups_per_hour', 6000),             -- the whole server
    ('lookup_valid_minutes', 60),           -- a lookup allows a friendship this long
    ('pokes_per_minute', 30),               -- per sender and recipient
    ('queued_pokes_per_recipient', 200),
    ('accounts_per_hour', 1000),            -- the whole server
    ('accounts_per_address_per_hour', 10),  -- per client address
    ('signup_connection_limit', 10),
    ('account_connection_limit', 4),        -- per account
    ('statement_seconds', 5),               -- statements of account roles
    ('idle_transaction_seconds', 5),        -- idle transactions of account roles
    ('signup_session_seconds', 30),         -- a signup session's whole life
    ('unused_account_hours', 24),           -- an account that never took a user id
    ('retention_days', 7),                  -- delivered pokes and notes, from delivery
    ('reap_interval_seconds', 2)
ON CONFLICT (key) DO NOTHING;

-- One row per account: its notification channel, when and from where it was
-- made.
CREATE TABLE IF NOT EXISTS nookling.accounts (
    account name PRIMARY KEY,
    channel text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    address inet
);
CREATE INDEX IF NOT EXISTS accounts_created_at ON nookling.accounts (created_at);

-- Invite code lookups: the rate limit, and the friendships they allow.
-- A lookup counts for its account and its client address for the whole
-- window, whatever becomes of the account.
CREATE TABLE IF NOT EXISTS nookling.code_lookups (
    account name NOT NULL,
    user_id text COLLATE "C",
    looked_up_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);
ALTER TABLE nookling.code_lookups ADD COLUMN IF NOT EXISTS address inet;
CREATE INDEX IF NOT EXISTS code_lookups_account ON nookling.code_lookups (account, looked_up_at);
CREATE INDEX IF NOT EXISTS code_lookups_address ON nookling.code_lookups (address, looked_up_at);
CREATE INDEX IF NOT EXISTS code_lookups_time ON nookling.code_lookups (looked_up_at);

-- Recent pokes per pair, for the rate limit.
CREATE TABLE IF NOT EXISTS nookling.poke_sends (
    sender text COLLATE "C" NOT NULL,
    recipient text COLLATE "C" NOT NULL,
    sent_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);
CREATE INDEX IF NOT EXISTS poke_sends_pair ON nookling.poke_sends (sender, recipient, sent_at);

-- The upkeep's state; lock_seed makes the numbers of the functions' advisory
-- locks the server's own. (Its last_reap column gave way to reap_clock.)
CREATE TABLE IF NOT EXISTS nookling.maintenance (
    id integer PRIMARY KEY CHECK (id = 1)
);
ALTER TABLE nookling.maintenance DROP COLUMN IF EXISTS last_reap;
INSERT INTO nookling.maintenance (id) VALUES (1) ON CONFLICT DO NOTHING;
-- When reap() last ran, in milliseconds since 1970.
CREATE SEQUENCE IF NOT EXISTS nookling.reap_clock AS bigint MINVALUE 0 START 0;
ALTER TABLE nookling.maintenance ADD COLUMN IF NOT EXISTS lock_seed bigint NOT NULL DEFAULT 0;
ALTER TABLE nookling.maintenance
    ADD COLUMN IF NOT EXISTS last_scheduled_upkeep timestamptz NOT NULL DEFAULT '-infinity';
UPDATE nookling.maintenance
SET lock_seed = ('x' || left(md5(gen_random_uuid()::text), 16))::bit(64)::bigint
WHERE id = 1 AND lock_seed = 0;

REVOKE ALL ON ALL TABLES IN SCHEMA nookling FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA nookling FROM PUBLIC;

-- Helpers (owner only) ---------------------------------------------------------

CREATE OR REPLACE FUNCTION nookling.fail(p_state text, p_message text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RAISE EXCEPTION USING ERRCODE = p_state, MESSAGE = p_message;
END
$$;

CREATE OR REPLACE FUNCTION nookling.setting(p_key text)
RETURNS numeric LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT value FROM nookling.settings WHERE key = p_key;
$$;

-- Serialises the callers naming p_key until the end of the transaction.
CREATE OR REPLACE FUNCTION nookling.lock(p_key text)
RETURNS void LANGUAGE sql
SET search_path = pg_catalog, pg_temp AS $$
    SELECT pg_advisory_xact_lock(hashtextextended(
        p_key, (SELECT m.lock_seed FROM nookling.maintenance m WHERE m.id = 1)));
$$;

CREATE OR REPLACE FUNCTION nookling.pair_id(p_a text, p_b text)
RETURNS text LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT CASE WHEN p_a COLLATE "C" < p_b COLLATE "C" THEN p_a || '_' || p_b
                ELSE p_b || '_' || p_a END;
$$;

-- Whether an active friendship of the two user ids exists.
CREATE OR REPLACE FUNCTION nookling.are_friends(p_a text, p_b text)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT p_a IS NOT NULL AND p_b IS NOT NULL AND p_a <> p_b AND EXISTS (
        SELECT FROM nookling.documents d
        WHERE d.collection = 'friendships' AND d.id = nookling.pair_id(p_a, p_b)
          AND d.data -> 'status' = '{"s": "active"}'::jsonb
          AND d.data -> 'users' -> 'a' = jsonb_build_array(
                  jsonb_build_object('s', CASE WHEN p_a COLLATE "C" < p_b COLLATE "C"
                                               THEN p_a ELSE p_b END),
                  jsonb_build_object('s', CASE WHEN p_a COLLATE "C" < p_b COLLATE "C"
                                               THEN p_b ELSE p_a END)));
$$;

-- Whether one of the caller's user ids is a friend of p_user_id.
CREATE OR REPLACE FUNCTION nookling.caller_is_friend_of(p_user_id text)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT EXISTS (SELECT FROM nookling.user_owners o
                   WHERE o.account = session_user AND nookling.are_friends(o.user_id, p_user_id));
$$;

-- A string field value no longer than p_limit characters: NK400 for another
-- type, NK413 when longer.
CREATE OR REPLACE FUNCTION nookling.check_text(p_field text, p_value jsonb, p_limit numeric)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF jsonb_typeof(p_value -> 's') IS DISTINCT FROM 'string' THEN
        PERFORM nookling.fail('NK400', '"' || p_field || '" must be a string');
    END IF;
    IF length(p_value ->> 's') > p_limit THEN
        PERFORM nookling.fail('NK413', '"' || p_field || '" is longer than ' || p_limit
                                       || ' characters');
    END IF;
END
$$;

-- A finite server timestamp.
CREATE OR REPLACE FUNCTION nookling.check_timestamp(p_field text, p_value jsonb)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF jsonb_typeof(p_value -> 't') IS DISTINCT FROM 'number' THEN
        PERFORM nookling.fail('NK400', '"' || p_field || '" must be a finite timestamp');
    END IF;
END
$$;

-- Whether a value is in the tagged form. Placeholders are allowed only in
-- writes: {"st": true} anywhere, {"del": true} only as the value of a field.
CREATE OR REPLACE FUNCTION nookling.is_valid_value(v jsonb, p_placeholders boolean,
                                                   p_is_field boolean)
RETURNS boolean LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_tag text;
    v_inner jsonb;
    v_number numeric;
BEGIN
    IF jsonb_typeof(v) IS DISTINCT FROM 'object' THEN
        RETURN false;
    END IF;
    IF (SELECT count(*) FROM jsonb_object_keys(v)) <> 1 THEN
        RETURN false;
    END IF;
    SELECT key, value INTO v_tag, v_inner FROM jsonb_each(v);
    CASE v_tag
    WHEN 'n' THEN
        RETURN jsonb_typeof(v_inner) = 'null';
    WHEN 'b' THEN
        RETURN jsonb_typeof(v_inner) = 'boolean';
    WHEN 's' THEN
        RETURN jsonb_typeof(v_inner) = 'string';
    WHEN 'i' THEN
        IF jsonb_typeof(v_inner) <> 'number' THEN
            RETURN false;
        END IF;
        v_number := v_inner::text::numeric;
        RETURN v_number = trunc(v_number)
            AND v_number BETWEEN -9223372036854775808 AND 9223372036854775807;
    WHEN 'd', 't' THEN
        RETURN jsonb_typeof(v_inner) = 'number'
            OR v_inner IN ('"NaN"'::jsonb, '"Infinity"'::jsonb, '"-Infinity"'::jsonb);
    WHEN 'a' THEN
        RETURN jsonb_typeof(v_inner) = 'array'
            AND NOT EXISTS (SELECT FROM jsonb_array_elements(v_inner) AS e(item)
                            WHERE NOT nookling.is_valid_value(e.item, p_placeholders, false));
    WHEN 'm' THEN
        RETURN nookling.is_valid_fields(v_inner, p_placeholders);
    WHEN 'st' THEN
        RETURN p_placeholders AND v_inner = 'true'::jsonb;
    WHEN 'del' THEN
        RETURN p_placeholders AND p_is_field AND v_inner = 'true'::jsonb;
    ELSE
        RETURN false;
    END CASE;
END
$$;

CREATE OR REPLACE FUNCTION nookling.is_valid_fields(p_fields jsonb, p_placeholders boolean)
RETURNS boolean LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN jsonb_typeof(p_fields) IS NOT DISTINCT FROM 'object'
        AND NOT EXISTS (SELECT FROM jsonb_each(p_fields) AS f(key, value)
                        WHERE NOT nookling.is_valid_value(f.value, p_placeholders, true));
END
$$;

-- A value with its server-time placeholders replaced by p_now and, inside
-- maps, its delete placeholders dropped.
CREATE OR REPLACE FUNCTION nookling.resolve_value(v jsonb, p_now jsonb)
RETURNS jsonb LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF v ? 'st' THEN
        RETURN p_now;
    ELSIF v ? 'm' THEN
        RETURN jsonb_build_object('m', (
            SELECT coalesce(jsonb_object_agg(f.key, nookling.resolve_value(f.value, p_now)),
                            '{}'::jsonb)
            FROM jsonb_each(v -> 'm') AS f(key, value)
            WHERE NOT f.value ? 'del'));
    ELSIF v ? 'a' THEN
        RETURN jsonb_build_object('a', (
            SELECT coalesce(jsonb_agg(nookling.resolve_value(e.item, p_now) ORDER BY e.position),
                            '[]'::jsonb)
            FROM jsonb_array_elements(v -> 'a') WITH ORDINALITY AS e(item, position)));
    END IF;
    RETURN v;
END
$$;

-- The document after a write: a merge keeps the fields the write does not name
-- and merges maps key by key; otherwise the write replaces everything.
CREATE OR REPLACE FUNCTION nookling.apply_write(p_existing jsonb, p_write jsonb,
                                                p_merge boolean, p_now jsonb)
RETURNS jsonb LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_result jsonb := CASE WHEN p_merge THEN p_existing ELSE '{}'::jsonb END;
    v_key text;
    v_value jsonb;
    v_current jsonb;
BEGIN
    FOR v_key, v_value IN SELECT key, value FROM jsonb_each(p_write) LOOP
        IF v_value ? 'del' THEN
            v_result := v_result - v_key;
        ELSIF p_merge AND v_value ? 'm' THEN
            v_current := v_result -> v_key;
            v_result := v_result || jsonb_build_object(v_key, jsonb_build_object('m',
                nookling.apply_write(CASE WHEN v_current ? 'm' THEN v_current -> 'm'
                                          ELSE '{}'::jsonb END,
                                     v_value -> 'm', true, p_now)));
        ELSE
            v_result := v_result || jsonb_build_object(v_key,
                                                       nookling.resolve_value(v_value, p_now));
        END IF;
    END LOOP;
    RETURN v_result;
END
$$;

CREATE OR REPLACE FUNCTION nookling.caller_owns(p_user_id text)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT p_user_id IS NOT NULL AND EXISTS (
        SELECT FROM nookling.user_owners o
        WHERE o.user_id = p_user_id AND o.account = session_user);
$$;

-- Claims an unowned user id for the caller; PermissionDenied when another
-- account owns it.
CREATE OR REPLACE FUNCTION nookling.claim_user(p_user_id text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO nookling.user_owners (user_id, account) VALUES (p_user_id, session_user)
    ON CONFLICT (user_id) DO NOTHING;
    IF NOT nookling.caller_owns(p_user_id) THEN
        PERFORM nookling.fail('NK403', 'user ' || p_user_id || ' belongs to another account');
    END IF;
END
$$;

-- Whether the caller owns one of the user ids a friendship lists.
CREATE OR REPLACE FUNCTION nookling.caller_is_member(p_friendship jsonb)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT EXISTS (
        SELECT FROM jsonb_array_elements(
                        CASE WHEN jsonb_typeof(p_friendship -> 'users' -> 'a') = 'array'
                             THEN p_friendship -> 'users' -> 'a' ELSE '[]'::jsonb END) AS u(item)
        JOIN nookling.user_owners o ON o.user_id = u.item ->> 's'
        WHERE o.account = session_user);
$$;

-- Read rule; p_data is NULL for a missing document. For a missing friendship
-- the id tells the pair, so that a stranger cannot learn whether it exists.
CREATE OR REPLACE FUNCTION nookling.can_read(p_collection text, p_id text, p_data jsonb)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT CASE p_collection
        -- A user id nobody has taken yet reads as missing to everybody; a
        -- document that exists without an owner (its account was removed) is
        -- nobody's to read.
        WHEN 'users' THEN nookling.caller_owns(p_id) OR nookling.caller_is_friend_of(p_id)
                          OR (p_data IS NULL AND NOT EXISTS (SELECT FROM nookling.user_owners o
                                                             WHERE o.user_id = p_id))
        WHEN 'friendships' THEN
            CASE WHEN p_data IS NULL THEN EXISTS (
                     SELECT FROM nookling.user_owners o
                     WHERE o.account = session_user
                       AND (starts_with(p_id, o.user_id || '_')
                            OR right(p_id, length(o.user_id) + 1) = '_' || o.user_id))
                 ELSE nookling.caller_is_member(p_data) END
        WHEN 'pokes' THEN p_data IS NULL OR nookling.caller_owns(p_data -> 'to' ->> 's')
        ELSE false
    END;
$$;

CREATE OR REPLACE FUNCTION nookling.check_path(p_collection text, p_id text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF p_collection IS NULL OR p_id IS NULL OR p_id = '' OR octet_length(p_id) > 1500
       OR strpos(p_id, '/') > 0 THEN
        PERFORM nookling.fail('NK400', 'invalid document path');
    END IF;
    IF p_collection NOT IN ('users', 'friendships', 'pokes') THEN
        PERFORM nookling.fail('NK403', 'collection ' || p_collection || ' is not available');
    END IF;
END
$$;

-- Applies a mutation id: false when this account has applied it already.
CREATE OR REPLACE FUNCTION nookling.record_mutation(p_mutation_id text)
RETURNS boolean LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_account name;
BEGIN
    IF p_mutation_id IS NULL THEN
        RETURN true;
    END IF;
    IF p_mutation_id = '' OR octet_length(p_mutation_id) > 200 THEN
        PERFORM nookling.fail('NK400', 'invalid mutation id');
    END IF;
    INSERT INTO nookling.mutations (id, account) VALUES (p_mutation_id, session_user)
    ON CONFLICT (id) DO NOTHING;
    IF FOUND THEN
        RETURN true;
    END IF;
    SELECT account INTO v_account FROM nookling.mutations WHERE id = p_mutation_id;
    IF v_account IS DISTINCT FROM session_user THEN
        PERFORM nookling.fail('NK403', 'mutation id used by another account');
    END IF;
    RETURN false;
END
$$;

-- Version 1 had a two-argument form on one shared channel.
DROP FUNCTION IF EXISTS nookling.notify_change(text, text);

-- The caller's notification channel: a random name only this account learns
-- (pg_listening_channels() and the activity view show it to nobody else).
CREATE OR REPLACE FUNCTION nookling.channel_of(p_account name)
RETURNS text LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_channel text;
BEGIN
    SELECT a.channel INTO v_channel FROM nookling.accounts a WHERE a.account = p_account;
    IF v_channel IS NULL THEN
        INSERT INTO nookling.accounts (account, channel)
        VALUES (p_account, 'nk_' || replace(gen_random_uuid()::text || gen_random_uuid()::text,
                                            '-', ''))
        ON CONFLICT (account) DO NOTHING;
        SELECT a.channel INTO v_channel FROM nookling.accounts a WHERE a.account = p_account;
    END IF;
    RETURN left(v_channel, 63);
END
$$;

-- The user ids p_user_id is an active friend of.
CREATE OR REPLACE FUNCTION nookling.friends_of(p_user_id text)
RETURNS SETOF text LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT u.item ->> 's'
    FROM nookling.documents d,
         jsonb_array_elements(d.data -> 'users' -> 'a') AS u(item)
    WHERE d.collection = 'friendships'
      AND d.data @> jsonb_build_object('users', jsonb_build_object('a',
              jsonb_build_array(jsonb_build_object('s', p_user_id))))
      AND d.data -> 'status' = '{"s": "active"}'::jsonb
      AND jsonb_typeof(d.data -> 'users' -> 'a') = 'array'
      AND u.item ->> 's' IS DISTINCT FROM p_user_id;
$$;

-- The channel a user's profile changes are announced on: a random name the
-- owner and the user's current friends learn from session_channels(), and
-- nobody else; made when first asked for. p_renew replaces it (a friendship
-- of the user ended, so a former friend that kept listening hears nothing
-- more).
CREATE OR REPLACE FUNCTION nookling.user_channel(p_user_id text, p_renew boolean DEFAULT false)
RETURNS text LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_channel text;
BEGIN
    IF NOT p_renew THEN
        -- Every profile write asks: the common case is one index lookup.
        SELECT c.channel INTO v_channel FROM nookling.user_channels c WHERE c.user_id = p_user_id;
        IF v_channel IS NOT NULL THEN
            RETURN v_channel;
        END IF;
    END IF;
    v_channel := left('nku_' || replace(gen_random_uuid()::text || gen_random_uuid()::text,
                                        '-', ''), 63);
    IF p_renew THEN
        UPDATE nookling.user_channels c SET channel = v_channel WHERE c.user_id = p_user_id;
        RETURN v_channel;
    END IF;
    INSERT INTO nookling.user_channels (user_id, channel) VALUES (p_user_id, v_channel)
    ON CONFLICT (user_id) DO NOTHING;
    SELECT c.channel INTO v_channel FROM nookling.user_channels c WHERE c.user_id = p_user_id;
    RETURN v_channel;
END
$$;

-- Sends p_payload on the account channel of each account owning a friend of
-- p_user_id.
CREATE OR REPLACE FUNCTION nookling.notify_friends(p_user_id text, p_payload text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_channel text;
BEGIN
    FOR v_channel IN
        SELECT DISTINCT nookling.channel_of(o.account)
        FROM nookling.friends_of(p_user_id) AS f(id)
        JOIN nookling.user_owners o ON o.user_id = f.id
    LOOP
        PERFORM pg_notify(v_channel, p_payload);
    END LOOP;
END
$$;

-- Announces "<collection>/<id>" to the accounts that may read the document:
-- a user's changes once, on the user's channel; a friendship's to the
-- accounts of its members (also those its id names, for a deletion); a
-- poke's to those of sender and recipient. When a friendship ends, both
-- members' user channels are replaced and the accounts of their remaining
-- friends are told "channels" (listen again). p_old is the document before
-- the write.
CREATE OR REPLACE FUNCTION nookling.notify_change(p_collection text, p_id text,
                                                  p_old jsonb DEFAULT NULL)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_data jsonb;
    v_ids text[];
    v_channel text;
    v_member text;
BEGIN
    SELECT d.data INTO v_data FROM nookling.documents d
    WHERE d.collection = p_collection AND d.id = p_id;
    CASE p_collection
    WHEN 'users' THEN
        PERFORM pg_notify(nookling.user_channel(p_id), p_collection || '/' || p_id);
        RETURN;
    WHEN 'friendships' THEN
        v_ids := ARRAY(
            SELECT u.item ->> 's'
            FROM jsonb_array_elements(
                     CASE WHEN jsonb_typeof(v_data -> 'users' -> 'a') = 'array'
                          THEN v_data -> 'users' -> 'a' ELSE '[]'::jsonb END
                     || CASE WHEN jsonb_typeof(p_old -> 'users' -> 'a') = 'array'
                             THEN p_old -> 'users' -> 'a' ELSE '[]'::jsonb END) AS u(item))
          || ARRAY(
            SELECT x.part
            FROM generate_series(1, length(p_id)) AS g(i),
                 LATERAL (VALUES (left(p_id, g.i - 1)), (substr(p_id, g.i + 1))) AS x(part)
            WHERE substr(p_id, g.i, 1) = '_');
    WHEN 'pokes' THEN
        v_ids := ARRAY[v_data -> 'from' ->> 's', v_data -> 'to' ->> 's',
                       p_old -> 'from' ->> 's', p_old -> 'to' ->> 's'];
    ELSE
        RETURN;
    END CASE;
    FOR v_channel IN
        SELECT DISTINCT nookling.channel_of(o.account)
        FROM nookling.user_owners o
        WHERE o.user_id = ANY (v_ids)
    LOOP
        PERFORM pg_notify(v_channel, p_collection || '/' || p_id);
    END LOOP;
    IF p_collection = 'friendships' AND v_data IS NULL AND p_old IS NOT NULL THEN
        FOR v_member IN
            SELECT DISTINCT u.item ->> 's'
            FROM jsonb_array_elements(CASE WHEN jsonb_typeof(p_old -> 'users' -> 'a') = 'array'
                                           THEN p_old -> 'users' -> 'a' ELSE '[]'::jsonb END)
                 AS u(item)
            WHERE jsonb_typeof(u.item -> 's') = 'string'
        LOOP
            PERFORM nookling.user_channel(v_member, true);
            PERFORM nookling.notify_friends(v_member, 'channels');
        END LOOP;
    END IF;
END
$$;

-- The fields of a users document a write changes must have the types the
-- clients read; fields the clients do not know are left to the size limit.
CREATE OR REPLACE FUNCTION nookling.check_user_fields(p_id text, p_old jsonb, p_new jsonb)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_key text;
    v_value jsonb;
    v_prefix text := 'nookling-file:photos/' || p_id || '.png?v=';
BEGIN
    FOR v_key, v_value IN
        SELECT n.key, n.value FROM jsonb_each(p_new) AS n(key, value)
        WHERE p_old IS NULL OR p_old -> n.key IS DISTINCT FROM n.value
    LOOP
        CASE v_key
        WHEN 'name' THEN
            PERFORM nookling.check_text(v_key, v_value, nookling.setting('name_length'));
        WHEN 'status' THEN
            PERFORM nookling.check_text(v_key, v_value, nookling.setting('status_length'));
        WHEN 'inviteCode' THEN
            IF coalesce(v_value ->> 's' !~ '^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{6}$', true) THEN
                PERFORM nookling.fail('NK400', '"inviteCode" must be six invite characters');
            END IF;
        WHEN 'photoURL' THEN
            IF jsonb_typeof(v_value -> 's') IS DISTINCT FROM 'string'
               OR NOT starts_with(v_value ->> 's', v_prefix)
               OR substr(v_value ->> 's', length(v_prefix) + 1) !~ '^[1-9][0-9]{0,17}$' THEN
                PERFORM nookling.fail('NK403', '"photoURL" may name only the user''s own photo');
            END IF;
        WHEN 'presenceState' THEN
            IF coalesce(v_value ->> 's' NOT IN ('active', 'idle', 'away', 'offline'), true) THEN
                PERFORM nookling.fail('NK400', '"presenceState" must be a presence state');
            END IF;
        WHEN 'updatedAt', 'statusUpdatedAt', 'lastSeenAt' THEN
            PERFORM nookling.check_timestamp(v_key, v_value);
        WHEN 'mouseDistanceToday' THEN
            IF jsonb_typeof(coalesce(v_value -> 'd', v_value -> 'i')) IS DISTINCT FROM 'number' THEN
                PERFORM nookling.fail('NK400', '"mouseDistanceToday" must be a finite number');
            END IF;
        WHEN 'activeMinutesToday' THEN
            IF NOT v_value ? 'i' THEN
                PERFORM nookling.fail('NK400', '"activeMinutesToday" must be an integer');
            END IF;
        WHEN 'activityDate' THEN
            IF coalesce(v_value ->> 's' !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$', true) THEN
                PERFORM nookling.fail('NK400', '"activityDate" must be a yyyy-MM-dd day');
            END IF;
        ELSE
            NULL;
        END CASE;
    END LOOP;
END
$$;

-- The write rules, given the stored document (NULL when missing) and the
-- document the write would leave. Types and bounds are checked before the
-- permissions, so that a refusal does not tell a stranger who is whose friend.
CREATE OR REPLACE FUNCTION nookling.check_write(p_collection text, p_id text, p_old jsonb,
                                                p_new jsonb, p_mode text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_users jsonb;
    v_user text;
    v_from text;
    v_to text;
BEGIN
    CASE p_collection
    WHEN 'users' THEN
        PERFORM nookling.claim_user(p_id);
        PERFORM nookling.check_user_fields(p_id, p_old, p_new);
    WHEN 'friendships' THEN
        v_users := p_new -> 'users' -> 'a';
        IF NOT coalesce(jsonb_typeof(v_users) = 'array'
                        AND jsonb_array_length(v_users) = 2
                        AND jsonb_typeof(v_users -> 0 -> 's') = 'string'
                        AND jsonb_typeof(v_users -> 1 -> 's') = 'string'
                        AND (v_users -> 0 ->> 's') COLLATE "C" < (v_users -> 1 ->> 's') COLLATE "C"
                        AND p_id = (v_users -> 0 ->> 's') || '_' || (v_users -> 1 ->> 's')
                        AND jsonb_typeof(p_new -> 'status' -> 's') = 'string', false) THEN
            PERFORM nookling.fail('NK403',
                'a friendship lists two user ids in order, joined by "_" in its id, and a status');
        END IF;
        IF p_new -> 'status' IS DISTINCT FROM '{"s": "active"}'::jsonb THEN
            PERFORM nookling.fail('NK400', 'a friendship''s status is "active"');
        END IF;
        IF EXISTS (SELECT FROM jsonb_object_keys(p_new) AS k(key)
                   WHERE k.key NOT IN ('users', 'status', 'createdAt')) THEN
            PERFORM nookling.fail('NK400', 'a friendship has only users, status and createdAt');
        END IF;
        IF p_new ? 'createdAt' THEN
            PERFORM nookling.check_timestamp('createdAt', p_new -> 'createdAt');
        END IF;
        IF NOT nookling.caller_is_member(p_new)
           OR (p_old IS NOT NULL AND NOT nookling.caller_is_member(p_old)) THEN
            PERFORM nookling.fail('NK403', 'only its members may write a friendship');
        END IF;
        -- A new friendship needs the other user's code, looked up lately.
        IF p_old IS NULL THEN
            FOR v_user IN SELECT u.item ->> 's' FROM jsonb_array_elements(v_users) AS u(item) LOOP
                IF NOT nookling.caller_owns(v_user) AND NOT EXISTS (
                        SELECT FROM nookling.code_lookups l
                        WHERE l.account = session_user AND l.user_id = v_user
                          AND l.looked_up_at > now() - make_interval(
                                  mins => nookling.setting('lookup_valid_minutes')::integer)) THEN
                    PERFORM nookling.fail('NK403',
                        'a friendship needs the other user''s invite code');
                END IF;
            END LOOP;
        END IF;
    WHEN 'pokes' THEN
        IF p_old IS NULL THEN
            IF p_mode <> 'create' THEN
                PERFORM nookling.fail('NK403', 'a poke is added with a create write');
            END IF;
            IF EXISTS (SELECT FROM jsonb_object_keys(p_new) AS k(key)
                       WHERE k.key NOT IN ('from', 'to', 'animation', 'status', 'timestamp',
                                           'message')) THEN
                PERFORM nookling.fail('NK400', 'a poke has only from, to, animation, status, '
                                               'timestamp and message');
            END IF;
            IF jsonb_typeof(p_new -> 'to' -> 's') IS DISTINCT FROM 'string' THEN
                PERFORM nookling.fail('NK400', '"to" must be a string');
            END IF;
            IF p_new ? 'animation' THEN
                PERFORM nookling.check_text('animation', p_new -> 'animation',
                                            nookling.setting('animation_length'));
            END IF;
            IF p_new ? 'message' THEN
                PERFORM nookling.check_text('message', p_new -> 'message',
                                            nookling.setting('message_length'));
            END IF;
            IF p_new ? 'timestamp' THEN
                PERFORM nookling.check_timestamp('timestamp', p_new -> 'timestamp');
            END IF;
            IF jsonb_typeof(p_new -> 'from' -> 's') IS DISTINCT FROM 'string'
               OR NOT nookling.caller_owns(p_new -> 'from' ->> 's') THEN
                PERFORM nookling.fail('NK403', 'a poke is sent from a user of the caller');
            END IF;
            IF NOT p_new ? 'animation' THEN
                PERFORM nookling.fail('NK400', 'a poke names an animation');
            END IF;
            IF p_new -> 'status' IS DISTINCT FROM '{"s": "queued"}'::jsonb THEN
                PERFORM nookling.fail('NK400', 'a poke is sent "queued"');
            END IF;
            v_from := p_new -> 'from' ->> 's';
            v_to := p_new -> 'to' ->> 's';
            IF NOT nookling.are_friends(v_from, v_to) THEN
                PERFORM nookling.fail('NK403', 'pokes go to friends only');
            END IF;
            -- Per pair, so that no sender holds up another's pokes (the
            -- recipient's queue may then pass its limit by a racing poke).
            PERFORM nookling.lock('pokes from ' || v_from || ' to ' || v_to);
            IF (SELECT count(*) FROM nookling.poke_sends p
                WHERE p.sender = v_from AND p.recipient = v_to
                  AND p.sent_at > now() - interval '1 minute')
               >= nookling.setting('pokes_per_minute') THEN
                PERFORM nookling.fail('NK429', 'too many pokes to this friend; wait a minute');
            END IF;
            IF (SELECT count(*) FROM nookling.documents d
                WHERE d.collection = 'pokes'
                  AND d.data @> jsonb_build_object('to', jsonb_build_object('s', v_to),
                                                   'status', '{"s": "queued"}'::jsonb))
               >= nookling.setting('queued_pokes_per_recipient') THEN
                PERFORM nookling.fail('NK429', 'too many pokes are waiting for this user');
            END IF;
            INSERT INTO nookling.poke_sends (sender, recipient) VALUES (v_from, v_to);
        ELSE
            IF NOT nookling.caller_owns(p_old -> 'to' ->> 's') THEN
                PERFORM nookling.fail('NK403', 'only its recipient may change a poke');
            END IF;
            IF p_new -> 'status' IS DISTINCT FROM '{"s": "delivered"}'::jsonb
               OR (p_new - 'status') IS DISTINCT FROM (p_old - 'status') THEN
                PERFORM nookling.fail('NK403', 'a poke may only be marked delivered');
            END IF;
        END IF;
    END CASE;
END
$$;

-- Client functions ---------------------------------------------------------------

CREATE OR REPLACE FUNCTION nookling.schema_version()
RETURNS integer LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT 3;
$$;

-- The settings every account role carries. A session may override them;
-- reap() ends such sessions anyway and restores changed role settings.
CREATE OR REPLACE FUNCTION nookling.account_role_settings()
RETURNS text[] LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT ARRAY[
        'statement_timeout=' || (nookling.setting('statement_seconds') * 1000)::bigint,
        'idle_in_transaction_session_timeout='
            || (nookling.setting('idle_transaction_seconds') * 1000)::bigint,
        'lock_timeout=' || (nookling.setting('statement_seconds') * 1000)::bigint];
$$;

CREATE OR REPLACE FUNCTION nookling.apply_account_role_settings(p_role name)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_setting text;
BEGIN
    EXECUTE format('ALTER ROLE %I RESET ALL', p_role);
    EXECUTE format('ALTER ROLE %I CONNECTION LIMIT %s', p_role,
                   nookling.setting('account_connection_limit')::integer);
    FOREACH v_setting IN ARRAY nookling.account_role_settings() LOOP
        EXECUTE format('ALTER ROLE %I SET %s = %L', p_role, split_part(v_setting, '=', 1),
                       split_part(v_setting, '=', 2));
    END LOOP;
END
$$;

-- Makes an anonymous account: a login role with a random name and password.
-- At most accounts_per_hour accounts an hour on the server, and
-- accounts_per_address_per_hour from one client address.
CREATE OR REPLACE FUNCTION nookling.create_account()
RETURNS TABLE (account name, secret text) LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_role text;
    v_secret text;
    v_retired name;
BEGIN
    PERFORM nookling.reap();
    -- Counting and adding happen one account creation at a time per
    -- address (the server-wide count may be passed by a racing creation).
    PERFORM nookling.lock('accounts from ' || coalesce(host(inet_client_addr()), 'local'));
    IF (SELECT count(*) FROM nookling.accounts a WHERE a.created_at > now() - interval '1 hour')
       >= nookling.setting('accounts_per_hour') THEN
        PERFORM nookling.fail('NK429', 'too many new accounts on this server; try again later');
    END IF;
    IF (SELECT count(*) FROM nookling.accounts a
        WHERE a.created_at > now() - interval '1 hour'
          AND a.address IS NOT DISTINCT FROM inet_client_addr())
       >= nookling.setting('accounts_per_address_per_hour') THEN
        PERFORM nookling.fail('NK429', 'too many new accounts from this address; try again later');
    END IF;

    FOR v_retired IN SELECT r.account FROM nookling.retired_accounts r FOR UPDATE SKIP LOCKED LOOP
        BEGIN
            EXECUTE format('DROP ROLE IF EXISTS %I', v_retired);
            DELETE FROM nookling.retired_accounts r WHERE r.account = v_retired;
            -- Its row stays: the sign-up limits count it for their window
            -- (reap() removes it a day later, as an account without users).
        EXCEPTION WHEN OTHERS THEN
            NULL; -- still in use somewhere; the next account creation tries again
        END;
    END LOOP;

    -- gen_random_uuid() draws from the server's strong random source.
    v_role := 'nookling_a_' || left(md5(gen_random_uuid()::text || gen_random_uuid()::text), 20);
    v_secret := translate(rtrim(encode(sha256(convert_to(
                    gen_random_uuid()::text || gen_random_uuid()::text || gen_random_uuid()::text,
                    'UTF8')), 'base64'), '='), '+/', '-_');
    EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L IN ROLE nookling_account', v_role, v_secret);
    PERFORM nookling.apply_account_role_settings(v_role);
    INSERT INTO nookling.accounts (account, channel, address)
    VALUES (v_role, 'nk_' || replace(gen_random_uuid()::text || gen_random_uuid()::text, '-', ''),
            inet_client_addr());
    account := v_role;
    secret := v_secret;
    RETURN NEXT;
END
$$;

-- The channels the caller listens on: its account's own (friendships and
-- pokes; user id NULL), and that of each user it owns or is an active friend
-- of (profiles), with the user id.
CREATE OR REPLACE FUNCTION nookling.session_channels()
RETURNS TABLE (listen_channel text, listen_user text) LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NOT pg_has_role(session_user, 'nookling_account', 'MEMBER') THEN
        PERFORM nookling.fail('NK403', 'only an account has a channel');
    END IF;
    listen_channel := nookling.channel_of(session_user);
    listen_user := NULL;
    RETURN NEXT;
    RETURN QUERY
        SELECT nookling.user_channel(u.id), u.id
        FROM (SELECT o.user_id FROM nookling.user_owners o
              WHERE o.account = session_user
              UNION
              SELECT f.id FROM nookling.user_owners o, nookling.friends_of(o.user_id) AS f(id)
              WHERE o.account = session_user) AS u(id);
END
$$;

-- The name of the channel the caller's friendships and pokes are announced
-- on (clients of schema version 2 listen on this one only).
CREATE OR REPLACE FUNCTION nookling.session_channel()
RETURNS text LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NOT pg_has_role(session_user, 'nookling_account', 'MEMBER') THEN
        PERFORM nookling.fail('NK403', 'only an account has a channel');
    END IF;
    RETURN nookling.channel_of(session_user);
END
$$;

-- Ends what PostgreSQL lets a session keep going, at most once every
-- reap_interval_seconds (callers that find it busy or done lately return at
-- once). Run by create_account(), every write, every client's health check
-- and the server's schedule (upkeep()). For sessions
-- of the account and signup roles it ends:
--   - statements running longer than statement_seconds, transactions idle
--     longer than idle_transaction_seconds (whatever the session SET), which
--     is what lets a LISTEN session hold the notification queue;
--   - sessions connected to another database of the cluster;
--   - idle sessions that kept an advisory lock past a transaction;
--   - signup sessions older than signup_session_seconds;
--   - sessions of accounts that changed their role settings, which are put
--     back.
-- It also drops accounts that never took a user id after
-- unused_account_hours, forgets old lookups and poke counts, and removes
-- delivered pokes and notes retention_days after their delivery.
--
-- Nothing of it waits for, or is held by, the caller's transaction: one reaper
-- at a time is a session lock taken and given back within the call, the time
-- of the last run is a sequence (which no transaction holds or undoes), and
-- rows other transactions hold are left for the next run. A hostile caller
-- that keeps a transaction open after calling it thus holds nothing the next
-- reaper needs.
CREATE OR REPLACE FUNCTION nookling.reap()
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_key bigint := hashtextextended('reap', (SELECT m.lock_seed FROM nookling.maintenance m
                                             WHERE m.id = 1));
    v_now bigint := (extract(epoch FROM clock_timestamp()) * 1000)::bigint;
    v_due bigint := v_now - (nookling.setting('reap_interval_seconds') * 1000)::bigint;
    v_ended integer := 0;
BEGIN
    IF (SELECT c.last_value FROM nookling.reap_clock c) > v_due
       OR NOT pg_try_advisory_lock(v_key) THEN
        RETURN 0;
    END IF;
    BEGIN
        IF (SELECT c.last_value FROM nookling.reap_clock c) <= v_due THEN
            PERFORM setval('nookling.reap_clock', v_now);
            v_ended := nookling.reap_now();
        END IF;
    EXCEPTION WHEN OTHERS OR query_canceled THEN
        PERFORM pg_advisory_unlock(v_key);
        RAISE;
    END;
    PERFORM pg_advisory_unlock(v_key);
    RETURN v_ended;
END
$$;

-- reap()'s work.
CREATE OR REPLACE FUNCTION nookling.reap_now()
RETURNS integer LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_ended integer := 0;
    v_role name;
    v_pid integer;
BEGIN
    -- Role settings an account changed: put back, and its sessions ended.
    FOR v_role IN
        SELECT r.rolname FROM pg_catalog.pg_roles r
        WHERE pg_has_role(r.oid, 'nookling_account', 'MEMBER') AND r.rolname <> 'nookling_account'
          AND r.rolname <> 'nookling_owner' AND NOT r.rolsuper AND r.rolcanlogin
          AND (r.rolconnlimit <> nookling.setting('account_connection_limit')
               OR coalesce(r.rolconfig, '{}') IS DISTINCT FROM nookling.account_role_settings()
               OR EXISTS (SELECT FROM pg_catalog.pg_db_role_setting s
                          WHERE s.setrole = r.oid AND s.setdatabase <> 0))
    LOOP
        FOR v_pid IN SELECT a.pid FROM pg_catalog.pg_stat_activity a WHERE a.usename = v_role LOOP
            IF v_pid <> pg_backend_pid() AND pg_terminate_backend(v_pid) THEN
                v_ended := v_ended + 1;
            END IF;
        END LOOP;
        EXECUTE format('ALTER ROLE %I IN DATABASE %I RESET ALL', v_role, current_database());
        PERFORM nookling.apply_account_role_settings(v_role);
    END LOOP;

    FOR v_pid IN
        SELECT a.pid FROM pg_catalog.pg_stat_activity a
        JOIN pg_catalog.pg_roles r ON r.oid = a.usesysid
        WHERE a.pid <> pg_backend_pid()
          AND (pg_has_role(r.oid, 'nookling_account', 'MEMBER') OR r.rolname = 'nookling_signup')
          AND NOT r.rolsuper AND r.rolname <> 'nookling_owner'
          AND (a.datname IS DISTINCT FROM current_database()
               OR (a.state = 'active' AND a.query_start < clock_timestamp()
                       - make_interval(secs => nookling.setting('statement_seconds')))
               OR (a.state LIKE 'idle in transaction%' AND a.state_change < clock_timestamp()
                       - make_interval(secs => nookling.setting('idle_transaction_seconds')))
               -- A lock kept past a transaction (no account may take one).
               OR (a.state = 'idle' AND a.state_change < clock_timestamp()
                       - make_interval(secs => nookling.setting('idle_transaction_seconds'))
                   AND EXISTS (SELECT FROM pg_catalog.pg_locks l
                               WHERE l.pid = a.pid AND l.locktype = 'advisory'))
               OR (r.rolname = 'nookling_signup' AND a.backend_start < clock_timestamp()
                       - make_interval(secs => nookling.setting('signup_session_seconds'))))
    LOOP
        IF pg_terminate_backend(v_pid) THEN
            v_ended := v_ended + 1;
        END IF;
    END LOOP;

    -- Sessions of roles that are no account any more: deleted (retired),
    -- or dropped while connected (their role is gone).
    FOR v_pid IN
        SELECT a.pid FROM pg_catalog.pg_stat_activity a
        WHERE a.pid <> pg_backend_pid() AND a.backend_type = 'client backend'
          AND a.datname = current_database()
          AND (a.usename IN (SELECT r.account FROM nookling.retired_accounts r)
               OR (a.usesysid IS NOT NULL
                   AND NOT EXISTS (SELECT FROM pg_catalog.pg_roles r WHERE r.oid = a.usesysid)))
    LOOP
        IF pg_terminate_backend(v_pid) THEN
            v_ended := v_ended + 1;
        END IF;
    END LOOP;

    -- Accounts that never took a user id.
    FOR v_role IN
        SELECT a.account FROM nookling.accounts a
        WHERE a.created_at < now() - make_interval(
                  hours => nookling.setting('unused_account_hours')::integer)
          AND NOT EXISTS (SELECT FROM nookling.user_owners o WHERE o.account = a.account)
          AND NOT EXISTS (SELECT FROM pg_catalog.pg_stat_activity s WHERE s.usename = a.account)
        LIMIT 100
    LOOP
        BEGIN
            EXECUTE format('DROP ROLE IF EXISTS %I', v_role);
            DELETE FROM nookling.accounts a WHERE a.account = v_role;
            DELETE FROM nookling.mutations m WHERE m.account = v_role;
        EXCEPTION WHEN OTHERS THEN
            NULL;
        END;
    END LOOP;

    DELETE FROM nookling.code_lookups l
    WHERE l.ctid IN (SELECT k.ctid FROM nookling.code_lookups k
                     WHERE k.looked_up_at < now() - interval '1 day'
                     LIMIT 10000 FOR UPDATE SKIP LOCKED);
    DELETE FROM nookling.poke_sends p
    WHERE p.ctid IN (SELECT q.ctid FROM nookling.poke_sends q
                     WHERE q.sent_at < now() - interval '1 minute'
                     LIMIT 10000 FOR UPDATE SKIP LOCKED);
    -- Delivered pokes and notes past their retention, a bounded batch a time.
    DELETE FROM nookling.documents d
    WHERE d.ctid IN (
        SELECT e.ctid FROM nookling.documents e
        WHERE e.collection = 'pokes' AND e.data -> 'status' = '{"s": "delivered"}'::jsonb
          AND e.written_at < now() - make_interval(
                  secs => (nookling.setting('retention_days') * 86400)::double precision)
        LIMIT 1000 FOR UPDATE SKIP LOCKED);
    RETURN v_ended;
END
$$;

-- Removes the pokes and notes two users sent each other (their friendship
-- ended). Nobody is told: a poke that is gone is one nobody has to show.
CREATE OR REPLACE FUNCTION nookling.delete_pokes_between(p_a text, p_b text)
RETURNS void LANGUAGE sql
SET search_path = pg_catalog, pg_temp AS $$
    DELETE FROM nookling.documents d
    WHERE p_a IS NOT NULL AND p_b IS NOT NULL AND d.collection = 'pokes'
      AND (d.data @> jsonb_build_object('from', jsonb_build_object('s', p_a),
                                        'to', jsonb_build_object('s', p_b))
           OR d.data @> jsonb_build_object('from', jsonb_build_object('s', p_b),
                                           'to', jsonb_build_object('s', p_a)));
$$;

-- Removes everything of user p_user_id: profile, photo, friendships (their
-- other members are told, as for any friendship that ends), and the pokes
-- and notes it sent or was sent.
CREATE OR REPLACE FUNCTION nookling.delete_user_data(p_user_id text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_id text;
    v_old jsonb;
BEGIN
    PERFORM nookling.lock('users/' || p_user_id);
    DELETE FROM nookling.documents d WHERE d.collection = 'users' AND d.id = p_user_id;
    IF FOUND THEN
        PERFORM pg_notify(nookling.user_channel(p_user_id), 'users/' || p_user_id);
    END IF;
    FOR v_id, v_old IN
        SELECT d.id, d.data FROM nookling.documents d
        WHERE d.collection = 'friendships'
          AND d.data @> jsonb_build_object('users', jsonb_build_object('a',
                  jsonb_build_array(jsonb_build_object('s', p_user_id))))
    LOOP
        PERFORM nookling.lock('friendships/' || v_id);
        DELETE FROM nookling.documents d WHERE d.collection = 'friendships' AND d.id = v_id;
        PERFORM nookling.notify_change('friendships', v_id, v_old);
    END LOOP;
    DELETE FROM nookling.documents d
    WHERE d.collection = 'pokes'
      AND (d.data @> jsonb_build_object('from', jsonb_build_object('s', p_user_id))
           OR d.data @> jsonb_build_object('to', jsonb_build_object('s', p_user_id)));
    DELETE FROM nookling.files f WHERE f.path = 'photos/' || p_user_id || '.png';
END
$$;

-- Closes the caller's account: its role can no longer log in or act, the
-- user ids and mutation ids it held are released, and everything of its
-- users is removed (delete_user_data()).
CREATE OR REPLACE FUNCTION nookling.delete_account()
RETURNS void LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_role name := session_user;
BEGIN
    IF v_role !~ '^nookling_a_[0-9a-f]+$'
       OR NOT pg_has_role(v_role, 'nookling_account', 'MEMBER') THEN
        PERFORM nookling.fail('NK403', 'only an account can delete itself');
    END IF;
    PERFORM nookling.delete_user_data(o.user_id)
    FROM nookling.user_owners o WHERE o.account = v_role;
    DELETE FROM nookling.files f WHERE f.owner = v_role;
    -- Whoever listened on its users' channels hears nothing more.
    DELETE FROM nookling.user_channels c
    USING nookling.user_owners o
    WHERE o.account = v_role AND c.user_id = o.user_id;
    DELETE FROM nookling.user_owners WHERE account = v_role;
    DELETE FROM nookling.mutations WHERE account = v_role;
    EXECUTE format('ALTER ROLE %I NOLOGIN PASSWORD NULL', v_role);
    EXECUTE format('REVOKE nookling_account FROM %I', v_role);
    INSERT INTO nookling.retired_accounts (account) VALUES (v_role) ON CONFLICT DO NOTHING;
    -- Its other sessions end now: a deleted account keeps nothing open (a
    -- LISTEN session left in a transaction would hold the notification queue).
    PERFORM pg_terminate_backend(a.pid) FROM pg_catalog.pg_stat_activity a
    WHERE a.usename = v_role AND a.pid <> pg_backend_pid();
END
$$;

CREATE OR REPLACE FUNCTION nookling.get_document(p_collection text, p_id text)
RETURNS TABLE (data jsonb, version bigint) LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_data jsonb;
    v_version bigint;
BEGIN
    PERFORM nookling.check_path(p_collection, p_id);
    SELECT d.data, d.version INTO v_data, v_version
    FROM nookling.documents d WHERE d.collection = p_collection AND d.id = p_id;
    IF NOT nookling.can_read(p_collection, p_id, v_data) THEN
        PERFORM nookling.fail('NK403', 'no permission to read ' || p_collection || '/' || p_id);
    END IF;
    IF v_data IS NOT NULL THEN
        data := v_data;
        version := v_version;
        RETURN NEXT;
    END IF;
END
$$;

-- p_mode: 'set', 'merge', 'update' (merge; NotFound when missing) or 'create'
-- (AlreadyExists when present). Returns the document's new version, or NULL
-- when p_mutation_id was applied before.
CREATE OR REPLACE FUNCTION nookling.write_document(p_collection text, p_id text, p_fields jsonb,
                                                   p_mode text, p_mutation_id text DEFAULT NULL)
RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_old jsonb;
    v_new jsonb;
    v_now jsonb;
    v_version bigint;
BEGIN
    PERFORM nookling.check_path(p_collection, p_id);
    PERFORM nookling.reap();
    IF p_mode IS NULL OR p_mode NOT IN ('set', 'merge', 'update', 'create') THEN
        PERFORM nookling.fail('NK400', 'invalid write mode');
    END IF;
    IF NOT coalesce(nookling.is_valid_fields(p_fields, true), false) THEN
        PERFORM nookling.fail('NK400', 'malformed document fields');
    END IF;
    IF NOT nookling.record_mutation(p_mutation_id) THEN
        RETURN NULL;
    END IF;

    -- Serialises the writers of one document, including two creating it.
    PERFORM nookling.lock(p_collection || '/' || p_id);
    SELECT d.data INTO v_old FROM nookling.documents d
    WHERE d.collection = p_collection AND d.id = p_id FOR UPDATE;

    IF p_mode = 'create' AND v_old IS NOT NULL THEN
        IF nookling.can_read(p_collection, p_id, v_old) THEN
            PERFORM nookling.fail('NK409', p_collection || '/' || p_id || ' already exists');
        END IF;
        PERFORM nookling.fail('NK403', 'no permission to write ' || p_collection || '/' || p_id);
    END IF;
    IF p_mode = 'update' AND v_old IS NULL THEN
        IF nookling.can_read(p_collection, p_id, NULL) THEN
            PERFORM nookling.fail('NK404', p_collection || '/' || p_id || ' does not exist');
        END IF;
        PERFORM nookling.fail('NK403', 'no permission to write ' || p_collection || '/' || p_id);
    END IF;

    -- Seconds since 2001-01-01 00:00:00 UTC, the clients' timestamp form.
    v_now := jsonb_build_object('t', (extract(epoch FROM now()) - 978307200)::float8);
    v_new := nookling.apply_write(coalesce(v_old, '{}'::jsonb), p_fields,
                                  p_mode IN ('merge', 'update'), v_now);
    PERFORM nookling.check_write(p_collection, p_id, v_old, v_new, p_mode);
    IF octet_length(v_new::text) > 1048576 THEN
        PERFORM nookling.fail('NK413', 'document larger than 1 MiB');
    END IF;

    v_version := nextval('nookling.versions');
    INSERT INTO nookling.documents (collection, id, data, version)
    VALUES (p_collection, p_id, v_new, v_version)
    ON CONFLICT (collection, id) DO UPDATE
        SET data = EXCLUDED.data, version = EXCLUDED.version, written_at = EXCLUDED.written_at;
    PERFORM nookling.notify_change(p_collection, p_id, v_old);
    RETURN v_version;
END
$$;

-- Deleting a missing document succeeds (for whoever may know it is missing).
CREATE OR REPLACE FUNCTION nookling.delete_document(p_collection text, p_id text,
                                                    p_mutation_id text DEFAULT NULL)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_old jsonb;
BEGIN
    PERFORM nookling.check_path(p_collection, p_id);
    IF NOT nookling.record_mutation(p_mutation_id) THEN
        RETURN;
    END IF;
    PERFORM nookling.lock(p_collection || '/' || p_id);
    SELECT d.data INTO v_old FROM nookling.documents d
    WHERE d.collection = p_collection AND d.id = p_id FOR UPDATE;

    CASE p_collection
    WHEN 'users' THEN
        IF NOT nookling.caller_owns(p_id) AND (v_old IS NOT NULL OR EXISTS (
                SELECT FROM nookling.user_owners o WHERE o.user_id = p_id)) THEN
            PERFORM nookling.fail('NK403', 'only its owner may delete users/' || p_id);
        END IF;
    WHEN 'friendships' THEN
        IF NOT nookling.can_read(p_collection, p_id, v_old) THEN
            PERFORM nookling.fail('NK403', 'only its members may delete a friendship');
        END IF;
    WHEN 'pokes' THEN
        PERFORM nookling.fail('NK403', 'pokes are never deleted');
    END CASE;

    IF v_old IS NOT NULL THEN
        DELETE FROM nookling.documents d WHERE d.collection = p_collection AND d.id = p_id;
        PERFORM nookling.notify_change(p_collection, p_id, v_old);
        IF p_collection = 'friendships' THEN
            PERFORM nookling.delete_pokes_between(v_old -> 'users' -> 'a' -> 0 ->> 's',
                                                  v_old -> 'users' -> 'a' -> 1 ->> 's');
        END IF;
    END IF;
END
$$;

-- p_filters: [{"field": name, "op": "equal" | "array-contains", "value": tagged}].
-- Results are the readable matching documents in id (byte) order. Asking for
-- the pokes or friendships of a user id another account owns is refused.
CREATE OR REPLACE FUNCTION nookling.query_documents(p_collection text, p_filters jsonb,
                                                    p_limit integer DEFAULT NULL)
RETURNS TABLE (id text, data jsonb, version bigint) LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_filter jsonb;
    v_containment jsonb := '{}'::jsonb;
    v_field text;
    v_value jsonb;
    v_code text;
    v_found text;
BEGIN
    IF p_collection IS NULL OR p_collection NOT IN ('users', 'friendships', 'pokes') THEN
        PERFORM nookling.fail('NK403', 'collection ' || coalesce(p_collection, '')
                                       || ' is not available');
    END IF;
    IF jsonb_typeof(p_filters) IS DISTINCT FROM 'array' OR p_limit < 0 THEN
        PERFORM nookling.fail('NK400', 'invalid query');
    END IF;

    -- A code lookup: the one query that reaches a stranger's users document,
    -- and only its name, photo, status and code.
    IF p_collection = 'users' AND jsonb_array_length(p_filters) = 1
       AND p_filters -> 0 ->> 'field' = 'inviteCode' AND p_filters -> 0 ->> 'op' = 'equal' THEN
        v_code := p_filters -> 0 -> 'value' ->> 's';
        IF v_code IS NULL OR v_code !~ '^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{6}$' THEN
            PERFORM nookling.fail('NK400', 'an invite code is six invite characters');
        END IF;
        IF NOT pg_has_role(session_user, 'nookling_account', 'MEMBER') THEN
            PERFORM nookling.fail('NK403', 'only an account may look up codes');
        END IF;
        -- Counted per account, per client address (which no new account
        -- resets) and on the whole server; one lookup at a time per account
        -- and per address.
        PERFORM nookling.lock('lookups of ' || session_user);
        PERFORM nookling.lock('lookups from ' || coalesce(host(inet_client_addr()), 'local'));
        IF (SELECT count(*) FROM nookling.code_lookups l
            WHERE l.account = session_user AND l.looked_up_at > now() - interval '10 minutes')
               >= nookling.setting('lookups_per_10_minutes')
           OR (SELECT count(*) FROM nookling.code_lookups l
               WHERE l.account = session_user AND l.user_id IS NULL
                 AND l.looked_up_at > now() - interval '1 day')
               >= nookling.setting('failed_lookups_per_day')
           OR (SELECT count(*) FROM nookling.code_lookups l
               WHERE l.address IS NOT DISTINCT FROM inet_client_addr()
                 AND l.looked_up_at > now() - interval '10 minutes')
               >= nookling.setting('lookups_per_address_per_10_minutes')
           OR (SELECT count(*) FROM nookling.code_lookups l
               WHERE l.address IS NOT DISTINCT FROM inet_client_addr() AND l.user_id IS NULL
                 AND l.looked_up_at > now() - interval '1 day')
               >= nookling.setting('failed_lookups_per_address_per_day')
           OR (SELECT count(*) FROM nookling.code_lookups l
               WHERE l.looked_up_at > now() - interval '1 hour')
               >= nookling.setting('lookups_per_hour') THEN
            PERFORM nookling.fail('NK429', 'too many invite code lookups; try again later');
        END IF;
        SELECT d.id INTO v_found FROM nookling.documents d
        WHERE d.collection = 'users' AND d.data -> 'inviteCode' ->> 's' = v_code
        ORDER BY d.id LIMIT 1;
        INSERT INTO nookling.code_lookups (account, user_id, address)
        VALUES (session_user, v_found, inet_client_addr());
        IF v_found IS NOT NULL AND coalesce(p_limit, 1) > 0 THEN
            RETURN QUERY
            SELECT d.id::text,
                   (SELECT coalesce(jsonb_object_agg(f.key, f.value), '{}'::jsonb)
                    FROM jsonb_each(d.data) AS f(key, value)
                    WHERE f.key IN ('name', 'photoURL', 'status', 'inviteCode')),
                   d.version
            FROM nookling.documents d WHERE d.collection = 'users' AND d.id = v_found;
        END IF;
        RETURN;
    END IF;
    FOR v_filter IN SELECT f.item FROM jsonb_array_elements(p_filters) AS f(item) LOOP
        v_field := v_filter ->> 'field';
        v_value := v_filter -> 'value';
        IF jsonb_typeof(v_filter) <> 'object' OR v_field IS NULL
           OR v_field !~ '^[A-Za-z0-9_]{1,128}$'
           OR v_filter ->> 'op' IS NULL OR v_filter ->> 'op' NOT IN ('equal', 'array-contains')
           OR NOT nookling.is_valid_value(v_value, false, false) THEN
            PERFORM nookling.fail('NK400', 'invalid query filter');
        END IF;
        IF v_value ? 's' AND EXISTS (
                SELECT FROM nookling.user_owners o
                WHERE o.user_id = v_value ->> 's' AND o.account <> session_user)
           AND ((p_collection = 'pokes' AND v_field = 'to' AND v_filter ->> 'op' = 'equal')
                OR (p_collection = 'friendships' AND v_field = 'users'
                    AND v_filter ->> 'op' = 'array-contains')) THEN
            PERFORM nookling.fail('NK403', 'no permission to query another user''s '
                                           || p_collection);
        END IF;
        -- A containment prefilter the index can serve; the exact test follows.
        IF NOT v_containment ? v_field THEN
            v_containment := v_containment || jsonb_build_object(v_field,
                CASE WHEN v_filter ->> 'op' = 'equal' THEN v_value
                     ELSE jsonb_build_object('a', jsonb_build_array(v_value)) END);
        END IF;
    END LOOP;

    RETURN QUERY
    SELECT d.id::text, d.data, d.version
    FROM nookling.documents d
    WHERE d.collection = p_collection
      AND d.data @> v_containment
      AND NOT EXISTS (
          SELECT FROM jsonb_array_elements(p_filters) AS f(item)
          WHERE NOT CASE f.item ->> 'op'
              WHEN 'equal' THEN coalesce(d.data -> (f.item ->> 'field') = f.item -> 'value', false)
              ELSE EXISTS (
                  SELECT FROM jsonb_array_elements(
                                  CASE WHEN jsonb_typeof(d.data -> (f.item ->> 'field') -> 'a')
                                            = 'array'
                                       THEN d.data -> (f.item ->> 'field') -> 'a'
                                       ELSE '[]'::jsonb END) AS e(element)
                  WHERE e.element = f.item -> 'value')
          END)
      AND nookling.can_read(p_collection, d.id, d.data)
    ORDER BY d.id
    LIMIT p_limit;
END
$$;

-- Only photos/<user id>.png, uploaded by the owner of that user id (the first
-- upload or users document write claims it). Returns the new version.
CREATE OR REPLACE FUNCTION nookling.upload_file(p_path text, p_bytes bytea)
RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_user_id text := substring(p_path FROM '^photos/([^/]+)\.png$');
    v_version bigint;
BEGIN
    IF v_user_id IS NULL THEN
        PERFORM nookling.fail('NK403', 'files other than photos/<user id>.png are refused');
    END IF;
    IF p_bytes IS NULL THEN
        PERFORM nookling.fail('NK400', 'no file content');
    END IF;
    IF octet_length(p_bytes) > 5242880 THEN
        PERFORM nookling.fail('NK413', 'file larger than 5 MiB');
    END IF;
    PERFORM nookling.claim_user(v_user_id);
    v_version := nextval('nookling.versions');
    INSERT INTO nookling.files (path, owner, bytes, version)
    VALUES (p_path, session_user, p_bytes, v_version)
    ON CONFLICT (path) DO UPDATE
        SET owner = EXCLUDED.owner, bytes = EXCLUDED.bytes, version = EXCLUDED.version;
    RETURN v_version;
END
$$;

-- Whether the caller may read a file: a user's photo is for the accounts
-- that own the user, those of the user's current friends, and one that looked
-- up the user's invite code within a lookup's validity (to show whom it
-- found). Everyone else, a former friend too, is answered as for a file that
-- does not exist.
CREATE OR REPLACE FUNCTION nookling.can_read_file(p_path text)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $$
    SELECT v.user_id IS NOT NULL AND (
               nookling.caller_owns(v.user_id) OR nookling.caller_is_friend_of(v.user_id)
               OR EXISTS (
                   SELECT FROM nookling.code_lookups l
                   WHERE l.account = session_user AND l.user_id = v.user_id
                     AND l.looked_up_at > now() - make_interval(
                             mins => nookling.setting('lookup_valid_minutes')::integer)))
    FROM (SELECT substring(p_path FROM '^photos/([^/]+)\.png$') AS user_id) AS v;
$$;

CREATE OR REPLACE FUNCTION nookling.file_version(p_path text)
RETURNS bigint LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_version bigint;
BEGIN
    SELECT f.version INTO v_version FROM nookling.files f
    WHERE f.path = p_path AND nookling.can_read_file(p_path);
    IF v_version IS NULL THEN
        PERFORM nookling.fail('NK404', 'no file ' || coalesce(p_path, ''));
    END IF;
    RETURN v_version;
END
$$;

-- The file's bytes; its size is checked before they are read.
CREATE OR REPLACE FUNCTION nookling.download_file(p_path text, p_maximum_size bigint)
RETURNS bytea LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_size integer;
BEGIN
    SELECT octet_length(f.bytes) INTO v_size FROM nookling.files f
    WHERE f.path = p_path AND nookling.can_read_file(p_path);
    IF v_size IS NULL THEN
        PERFORM nookling.fail('NK404', 'no file ' || coalesce(p_path, ''));
    END IF;
    IF v_size > p_maximum_size THEN
        PERFORM nookling.fail('NK413', 'file larger than the allowed size');
    END IF;
    RETURN (SELECT f.bytes FROM nookling.files f WHERE f.path = p_path);
END
$$;

-- The server's own upkeep, which the setup tool schedules (pg_cron) so that
-- it runs whether or not any client does: reap(), and a note of the run.
-- Superusers only.
CREATE OR REPLACE FUNCTION nookling.upkeep()
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE nookling.maintenance SET last_scheduled_upkeep = clock_timestamp() WHERE id = 1;
    RETURN nookling.reap();
END
$$;

-- What the host wants to know of the store (nookling-backend-setup --status).
-- Superusers only.
CREATE OR REPLACE FUNCTION nookling.server_status()
RETURNS TABLE (item text, value text) LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    item := 'schema version';
    value := nookling.schema_version()::text;
    RETURN NEXT;
    item := 'accounts';
    SELECT count(*) FILTER (WHERE v.live) || ' (' || count(*) FILTER (WHERE NOT v.live)
               || ' deleted, kept for the sign-up limits)'
    INTO value
    FROM (SELECT EXISTS (SELECT FROM pg_catalog.pg_roles r
                         WHERE r.rolname = a.account AND r.rolcanlogin
                           AND pg_has_role(r.oid, 'nookling_account', 'MEMBER')) AS live
          FROM nookling.accounts a) AS v;
    RETURN NEXT;
    item := 'users';
    SELECT count(*)::text INTO value FROM nookling.user_owners;
    RETURN NEXT;
    FOR item, value IN
        SELECT 'documents: ' || c.collection,
               (SELECT count(*) FROM nookling.documents d WHERE d.collection = c.collection)::text
               || CASE WHEN c.collection = 'pokes' THEN ' (' || (
                          SELECT count(*) FROM nookling.documents d
                          WHERE d.collection = 'pokes'
                            AND d.data -> 'status' = '{"s": "queued"}'::jsonb) || ' queued)'
                       ELSE '' END
        FROM unnest(ARRAY['users', 'friendships', 'pokes']) AS c(collection)
    LOOP
        RETURN NEXT;
    END LOOP;
    item := 'photos';
    SELECT count(*) || ' (' || pg_size_pretty(coalesce(sum(octet_length(f.bytes)), 0)) || ')'
    INTO value FROM nookling.files f;
    RETURN NEXT;
    item := 'storage used';
    value := pg_size_pretty(pg_database_size(current_database()));
    RETURN NEXT;
    item := 'oldest retained poke';
    SELECT coalesce(min(d.written_at)::text || ' (delivered pokes and notes are kept '
                        || nookling.setting('retention_days') || ' days)', 'none')
    INTO value
    FROM nookling.documents d
    WHERE d.collection = 'pokes' AND d.data -> 'status' = '{"s": "delivered"}'::jsonb;
    RETURN NEXT;
    item := 'upkeep last ran';
    SELECT CASE WHEN c.last_value = 0 THEN 'never'
                ELSE to_timestamp(c.last_value / 1000.0)::text END
    INTO value FROM nookling.reap_clock c;
    RETURN NEXT;
    item := 'scheduled upkeep last ran';
    SELECT CASE WHEN m.last_scheduled_upkeep = '-infinity' THEN 'never'
                ELSE m.last_scheduled_upkeep::text END
    INTO value FROM nookling.maintenance m WHERE m.id = 1;
    RETURN NEXT;
END
$$;

-- Setup only (the superuser running this script calls it).
CREATE OR REPLACE FUNCTION nookling.set_signup_password(p_password text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    EXECUTE format('ALTER ROLE nookling_signup LOGIN PASSWORD %L', p_password);
END
$$;

RESET ROLE;

-- The signup role: a few connections, each short (reap() ends the rest).
DO $$
BEGIN
    EXECUTE format('ALTER ROLE nookling_signup CONNECTION LIMIT %s',
                   nookling.setting('signup_connection_limit')::integer);
    EXECUTE format('ALTER ROLE nookling_signup SET statement_timeout = %L',
                   (nookling.setting('statement_seconds') * 1000)::bigint);
    EXECUTE format('ALTER ROLE nookling_signup SET idle_in_transaction_session_timeout = %L',
                   (nookling.setting('idle_transaction_seconds') * 1000)::bigint);
    EXECUTE format('ALTER ROLE nookling_signup SET idle_session_timeout = %L',
                   (nookling.setting('signup_session_seconds') * 1000)::bigint);
END
$$;

-- Accounts made before version 2: their settings and channels.
DO $$
DECLARE
    v_role name;
BEGIN
    FOR v_role IN
        SELECT r.rolname FROM pg_catalog.pg_roles r
        JOIN pg_catalog.pg_auth_members m ON m.member = r.oid
        WHERE m.roleid = 'nookling_account'::regrole AND r.rolname ~ '^nookling_a_[0-9a-f]+$'
          AND r.rolcanlogin
    LOOP
        PERFORM nookling.apply_account_role_settings(v_role);
        PERFORM nookling.channel_of(v_role);
    END LOOP;
END
$$;

-- Queued pokes that clients cannot read would be fetched at every start:
-- they are marked delivered.
UPDATE nookling.documents d
SET data = d.data || '{"status": {"s": "delivered"}}'::jsonb,
    version = nextval('nookling.versions')
WHERE d.collection = 'pokes' AND d.data -> 'status' = '{"s": "queued"}'::jsonb
  AND (jsonb_typeof(d.data -> 'from' -> 's') IS DISTINCT FROM 'string'
       OR jsonb_typeof(d.data -> 'animation' -> 's') IS DISTINCT FROM 'string');

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA nookling FROM PUBLIC;
GRANT EXECUTE ON FUNCTION nookling.schema_version() TO nookling_signup, nookling_account;
GRANT EXECUTE ON FUNCTION nookling.create_account() TO nookling_signup;
GRANT EXECUTE ON FUNCTION
    nookling.session_channel(),
    nookling.session_channels(),
    nookling.reap(),
    nookling.delete_account(),
    nookling.get_document(text, text),
    nookling.write_document(text, text, jsonb, text, text),
    nookling.delete_document(text, text, text),
    nookling.query_documents(text, jsonb, integer),
    nookling.upload_file(text, bytea),
    nookling.file_version(text),
    nookling.download_file(text, bigint)
TO nookling_account;
