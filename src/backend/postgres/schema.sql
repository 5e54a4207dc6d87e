-- The shared document store of Nookling on PostgreSQL, version 1.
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
-- Documents are stored in the tagged JSON form of FieldValue: every field
-- value is a one-key object ("n", "b", "i", "d", "s", "t", "a", "m"; in writes
-- also {"st": true}, the server's time, and {"del": true}, removal).
--
-- Errors raised for the client use their own SQLSTATEs, which the engine maps:
--   NK400 invalid argument, NK403 permission denied, NK404 not found,
--   NK409 already exists, NK413 too large.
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
            PERFORM pg_notify('nookling_changes', 'users/' || v_id);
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
        WHEN 'users' THEN true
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

-- One coarse channel. A friendship id names both users, so its changes go out
-- without the id: listeners learn only that some friendship changed.
CREATE OR REPLACE FUNCTION nookling.notify_change(p_collection text, p_id text)
RETURNS void LANGUAGE sql
SET search_path = pg_catalog, pg_temp AS $$
    SELECT pg_notify('nookling_changes', p_collection || '/'
                     || CASE WHEN p_collection = 'friendships' THEN '' ELSE p_id END);
$$;

-- The write rules, given the stored document (NULL when missing) and the
-- document the write would leave.
CREATE OR REPLACE FUNCTION nookling.check_write(p_collection text, p_id text, p_old jsonb,
                                                p_new jsonb, p_mode text)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_users jsonb;
BEGIN
    CASE p_collection
    WHEN 'users' THEN
        PERFORM nookling.claim_user(p_id);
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
        IF NOT nookling.caller_is_member(p_new)
           OR (p_old IS NOT NULL AND NOT nookling.caller_is_member(p_old)) THEN
            PERFORM nookling.fail('NK403', 'only its members may write a friendship');
        END IF;
    WHEN 'pokes' THEN
        IF p_old IS NULL THEN
            IF p_mode <> 'create' THEN
                PERFORM nookling.fail('NK403', 'a poke is added with a create write');
            END IF;
            IF jsonb_typeof(p_new -> 'from' -> 's') IS DISTINCT FROM 'string'
               OR NOT nookling.caller_owns(p_new -> 'from' ->> 's') THEN
                PERFORM nookling.fail('NK403', 'a poke is sent from a user of the caller');
            END IF;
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
    SELECT 1;
$$;

-- Makes an anonymous account: a login role with a random name and password.
CREATE OR REPLACE FUNCTION nookling.create_account()
RETURNS TABLE (account name, secret text) LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_role text;
    v_secret text;
    v_retired name;
BEGIN
    FOR v_retired IN SELECT r.account FROM nookling.retired_accounts r FOR UPDATE SKIP LOCKED LOOP
        BEGIN
            EXECUTE format('DROP ROLE IF EXISTS %I', v_retired);
            DELETE FROM nookling.retired_accounts r WHERE r.account = v_retired;
        EXCEPTION WHEN OTHERS THEN
            NULL; -- still in use somewhere; the next account creation tries again
        END;
    END LOOP;

    -- gen_random_uuid() draws from the server's strong random source.
    v_role := 'nookling_a_' || left(md5(gen_random_uuid()::text || gen_random_uuid()::text), 20);
    v_secret := translate(rtrim(encode(sha256(convert_to(
                    gen_random_uuid()::text || gen_random_uuid()::text || gen_random_uuid()::text,
                    'UTF8')), 'base64'), '='), '+/', '-_');
    EXECUTE format('CREATE ROLE %I LOGIN CONNECTION LIMIT 16 PASSWORD %L IN ROLE nookling_account',
                   v_role, v_secret);
    account := v_role;
    secret := v_secret;
    RETURN NEXT;
END
$$;

-- Closes the caller's account: its role can no longer log in or act, and the
-- user ids and mutation ids it held are released.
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
    DELETE FROM nookling.user_owners WHERE account = v_role;
    DELETE FROM nookling.mutations WHERE account = v_role;
    EXECUTE format('ALTER ROLE %I NOLOGIN PASSWORD NULL', v_role);
    EXECUTE format('REVOKE nookling_account FROM %I', v_role);
    INSERT INTO nookling.retired_accounts (account) VALUES (v_role) ON CONFLICT DO NOTHING;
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
    PERFORM pg_advisory_xact_lock(hashtextextended(p_collection || '/' || p_id, 0));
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
    ON CONFLICT (collection, id) DO UPDATE SET data = EXCLUDED.data, version = EXCLUDED.version;
    PERFORM nookling.notify_change(p_collection, p_id);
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
    PERFORM pg_advisory_xact_lock(hashtextextended(p_collection || '/' || p_id, 0));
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
        PERFORM nookling.notify_change(p_collection, p_id);
    END IF;
END
$$;

-- p_filters: [{"field": name, "op": "equal" | "array-contains", "value": tagged}].
-- Results are the readable matching documents in id (byte) order. Asking for
-- the pokes or friendships of a user id another account owns is refused.
CREATE OR REPLACE FUNCTION nookling.query_documents(p_collection text, p_filters jsonb,
                                                    p_limit integer DEFAULT NULL)
RETURNS TABLE (id text, data jsonb, version bigint) LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_filter jsonb;
    v_containment jsonb := '{}'::jsonb;
    v_field text;
    v_value jsonb;
BEGIN
    IF p_collection IS NULL OR p_collection NOT IN ('users', 'friendships', 'pokes') THEN
        PERFORM nookling.fail('NK403', 'collection ' || coalesce(p_collection, '')
                                       || ' is not available');
    END IF;
    IF jsonb_typeof(p_filters) IS DISTINCT FROM 'array' OR p_limit < 0 THEN
        PERFORM nookling.fail('NK400', 'invalid query');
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

CREATE OR REPLACE FUNCTION nookling.file_version(p_path text)
RETURNS bigint LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_version bigint;
BEGIN
    SELECT f.version INTO v_version FROM nookling.files f WHERE f.path = p_path;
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
    SELECT octet_length(f.bytes) INTO v_size FROM nookling.files f WHERE f.path = p_path;
    IF v_size IS NULL THEN
        PERFORM nookling.fail('NK404', 'no file ' || coalesce(p_path, ''));
    END IF;
    IF v_size > p_maximum_size THEN
        PERFORM nookling.fail('NK413', 'file larger than the allowed size');
    END IF;
    RETURN (SELECT f.bytes FROM nookling.files f WHERE f.path = p_path);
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

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA nookling FROM PUBLIC;
GRANT EXECUTE ON FUNCTION nookling.schema_version() TO nookling_signup, nookling_account;
GRANT EXECUTE ON FUNCTION nookling.create_account() TO nookling_signup;
GRANT EXECUTE ON FUNCTION
    nookling.delete_account(),
    nookling.get_document(text, text),
    nookling.write_document(text, text, jsonb, text, text),
    nookling.delete_document(text, text, text),
    nookling.query_documents(text, jsonb, integer),
    nookling.upload_file(text, bytea),
    nookling.file_version(text),
    nookling.download_file(text, bigint)
TO nookling_account;
