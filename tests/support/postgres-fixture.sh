#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the backend tests, reachable only on
# 127.0.0.1 with scram-sha-256 passwords.
#
#   postgres-fixture.sh start DIR SETUP_TOOL
#       creates a cluster in DIR on a free port, creates the database
#       "nookling", installs the schema with SETUP_TOOL (nookling-backend-setup)
#       and writes DIR/env with NOOKLING_TEST_POSTGRES_ADMIN_URL (superuser)
#       and NOOKLING_TEST_POSTGRES_URL (the signup role clients use)
#   postgres-fixture.sh stop DIR     stops the server and removes DIR
#   postgres-fixture.sh pause DIR    stops the server, keeping the cluster
#   postgres-fixture.sh resume DIR   starts it again on the same port
#
# With NOOKLING_TEST_POSTGRES_TLS_HOST set (to a loopback address other than
# 127.0.0.1, such as 127.0.0.2, which the application treats as another
# machine), the cluster listens on that address instead, with TLS on: start
# makes a certificate authority DIR/tls/ca.crt, a server certificate it signs
# for that address, and an unrelated authority DIR/tls/other-ca.crt; the URLs
# in DIR/env name the host without any TLS settings, and
# NOOKLING_TEST_POSTGRES_CA in DIR/env names the right authority.
# NOOKLING_TEST_POSTGRES_MAX_CONNECTIONS raises the server's connection limit
# (300) for benchmarks with many clients.
#
# The server runs as an unprivileged user: the "postgres" system user when
# this runs as root, the current user otherwise. Its files live in DIR/cluster,
# or, when that user cannot reach DIR (a build tree under /root, say), in a
# directory under /tmp that DIR/cluster links to.
set -euo pipefail

command=${1:?usage: postgres-fixture.sh start|stop|pause|resume DIR [SETUP_TOOL]}
dir=${2:?usage: postgres-fixture.sh start|stop|pause|resume DIR [SETUP_TOOL]}
superuser=nookling_admin
database=nookling
host=${NOOKLING_TEST_POSTGRES_TLS_HOST:-127.0.0.1}

# The server binaries: NOOKLING_TEST_POSTGRES_BINDIR when set, otherwise the
# newest of the versioned folders Debian's postgresql packages install
# (scripts/install-deps), and only where there are none (another
# distribution) what pg_config or PATH names. A pg_config or pg_ctl that
# happens to come first on PATH (a source build in /usr/local, a conda
# environment) must not decide which server the tests run against.
find_bindir() {
  local candidate
  if [[ -n "${NOOKLING_TEST_POSTGRES_BINDIR:-}" ]]; then
    candidate=$NOOKLING_TEST_POSTGRES_BINDIR
    [[ -x "$candidate/pg_ctl" && -x "$candidate/initdb" ]] && { echo "$candidate"; return; }
    echo "postgres-fixture: no pg_ctl and initdb in NOOKLING_TEST_POSTGRES_BINDIR=$candidate" >&2
    exit 1
  fi
  for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [[ -x "$candidate/pg_ctl" && -x "$candidate/initdb" ]] && { echo "$candidate"; return; }
  done
  if command -v pg_config >/dev/null; then
    candidate=$(pg_config --bindir 2>/dev/null || true)
    [[ -x "$candidate/pg_ctl" && -x "$candidate/initdb" ]] && { echo "$candidate"; return; }
  fi
  candidate=$(dirname "$(command -v pg_ctl 2>/dev/null || echo /nonexistent/pg_ctl)")
  [[ -x "$candidate/pg_ctl" && -x "$candidate/initdb" ]] && { echo "$candidate"; return; }
  echo "postgres-fixture: no PostgreSQL server binaries found (install postgresql)" >&2
  exit 1
}

# Runs a command as the cluster's user.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

random_secret() {
  head -c 32 /dev/urandom | base64 | tr -d '/+=\n' | head -c 40
}

port_is_free() {
  ! (exec 3<>"/dev/tcp/$host/$1") 2>/dev/null
}

# A certificate authority that signs a server certificate for $host, and an
# unrelated authority, in DIR/tls; the server's key and certificate in the
# data directory $1.
make_certificates() {
  local tls=$dir/tls data=$1
  mkdir -p "$tls"
  for name in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
      -subj "/CN=Nookling test $name" -keyout "$tls/$name.key" -out "$tls/$name.crt" 2>/dev/null
  done
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$host" -keyout "$data/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\n' "$host" >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 7 -extfile "$tls/server.ext" -out "$data/server.crt" 2>/dev/null
  chmod 600 "$data/server.key"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$data/server.key" "$data/server.crt"; fi
}

# The cluster's directory, as a path its user can follow.
cluster_dir() {
  if [[ -L "$dir/cluster" ]]; then readlink "$dir/cluster"; else echo "$dir/cluster"; fi
}

server_running() {
  [[ -f "$(cluster_dir)/data/postmaster.pid" ]] &&
    as_owner "$bindir/pg_ctl" -D "$(cluster_dir)/data" status >/dev/null 2>&1
}

stop_server() {
  if server_running; then
    as_owner "$bindir/pg_ctl" -D "$(cluster_dir)/data" -m fast -w stop >/dev/null
  fi
}

start_server() {
  as_owner "$bindir/pg_ctl" -D "$(cluster_dir)/data" -l "$(cluster_dir)/server.log" -w -t 60 \
    start >/dev/null
}

remove_fixture() {
  if [[ -d "$dir" ]]; then
    stop_server || true
    [[ -L "$dir/cluster" ]] && rm -rf "$(readlink "$dir/cluster")"
    rm -rf "$dir"
  fi
}

bindir=$(find_bindir)
# libpq's environment (PGHOST, PGSSLMODE, PGOPTIONS, PGSERVICE, ...) is the
# caller's own PostgreSQL setup: createdb and the setup tool reach the
# fixture's server with what this script gives them and nothing else.
while read -r variable; do unset "$variable"; done < <(compgen -e | grep '^PG' || true)
dir=$(realpath -m "$dir")
setup_tool=${3:+$(realpath "$3")}
# The server's user may not be allowed into the caller's working directory.
cd /

case "$command" in
start)
  [[ -n "$setup_tool" ]] || { echo "usage: postgres-fixture.sh start DIR SETUP_TOOL" >&2; exit 2; }
  remove_fixture
  mkdir -p "$dir"
  chmod 700 "$dir"
  cluster=$dir/cluster
  if [[ $(id -u) -eq 0 ]]; then
    id postgres >/dev/null 2>&1 || { echo "postgres-fixture: no postgres system user" >&2; exit 1; }
    chown postgres: "$dir"
    if ! runuser -u postgres -- test -w "$dir"; then
      cluster=$(mktemp -d /tmp/nookling-postgres.XXXXXX)
      ln -s "$cluster" "$dir/cluster"
    fi
    mkdir -p "$cluster"
    chown postgres: "$cluster"
  else
    mkdir -p "$cluster"
  fi
  chmod 700 "$cluster"

  admin_password=$(random_secret)
  signup_password=$(random_secret)
  password_file="$cluster/superuser-password"
  (umask 077; printf '%s\n' "$admin_password" >"$password_file")
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$password_file"; fi
  as_owner "$bindir/initdb" -D "$cluster/data" -U "$superuser" --pwfile="$password_file" \
    --auth=scram-sha-256 --encoding=UTF8 --no-locale --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$password_file"

  # Clients connect from 127.0.0.1 whichever loopback address they reach.
  cat >"$cluster/data/pg_hba.conf" <<EOF
host all all 127.0.0.1/32 scram-sha-256
host all all $host/32 scram-sha-256
EOF
  echo "include = 'nookling-test.conf'" >>"$cluster/data/postgresql.conf"
  tls_settings=
  url_options=
  if [[ -n "${NOOKLING_TEST_POSTGRES_TLS_HOST:-}" ]]; then
    make_certificates "$cluster/data"
    # ssl may be turned off again (ALTER SYSTEM, reload) by a test that needs
    # a server without TLS.
    tls_settings=$'ssl = on\nssl_cert_file = \'server.crt\'\nssl_key_file = \'server.key\''
    url_options="?sslrootcert=$dir/tls/ca.crt"
  fi
  # The server's scheduled upkeep (pg_cron), where the extension is installed.
  cron_settings=
  if [[ -f "$bindir/../lib/pg_cron.so" ]]; then
    cron_settings=$'shared_preload_libraries = \'pg_cron\'\ncron.database_name = \'nookling\'\ncron.use_background_workers = on'
  fi
  started=
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    port_is_free "$port" || continue
    # No Unix socket: the cluster is reachable on loopback TCP only.
    cat >"$cluster/data/nookling-test.conf" <<EOF
listen_addresses = '$host'
$tls_settings
port = $port
unix_socket_directories = ''
lc_messages = 'C'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = ${NOOKLING_TEST_POSTGRES_MAX_CONNECTIONS:-300}
$cron_settings
EOF
    if start_server; then
      started=1
      break
    fi
    # Lost a race for the port: try another one.
    grep -q "could not bind" "$cluster/server.log" 2>/dev/null ||
      { cat "$cluster/server.log" >&2; exit 1; }
  done
  [[ -n "$started" ]] || { echo "postgres-fixture: no free port found" >&2; exit 1; }

  admin_url="postgresql://$superuser:$admin_password@$host:$port/$database"
  PGPASSWORD=$admin_password "$bindir/createdb" -h "$host" -p "$port" -U "$superuser" \
    "$database"
  # Test suites make many accounts, and look up many codes, from one address
  # within minutes.
  said=$(NOOKLING_ADMIN_URL=$admin_url$url_options NOOKLING_SIGNUP_PASSWORD=$signup_password \
    "$setup_tool" --set accounts_per_hour=100000 --set accounts_per_address_per_hour=100000 \
    --set lookups_per_address_per_10_minutes=100000 --set failed_lookups_per_address_per_day=100000 \
    --set lookups_per_hour=100000)
  # It says what it did and what comes next, and no password.
  if [[ $said != *"accounts_per_hour is now 100000"*"Next:"* || $said == *"$signup_password"* ||
    $said == *"$admin_password"* ]]; then
    echo "postgres-fixture: unexpected words from nookling-backend-setup: $said" >&2
    exit 1
  fi
  (
    umask 077
    cat >"$dir/env" <<EOF
NOOKLING_TEST_POSTGRES_ADMIN_URL=$admin_url
NOOKLING_TEST_POSTGRES_URL=postgresql://nookling_signup:$signup_password@$host:$port/$database
EOF
    if [[ -n "$url_options" ]]; then echo "NOOKLING_TEST_POSTGRES_CA=$dir/tls/ca.crt" >>"$dir/env"; fi
  )
  ;;
stop)
  remove_fixture
  ;;
pause)
  stop_server
  ;;
resume)
  server_running || start_server
  ;;
*)
  echo "postgres-fixture: unknown command $command" >&2
  exit 2
  ;;
esac
