# Sourced by the benchmark scripts: a throwaway home for Nookling.
#
# make_bench_home HOME FRIENDS DATA_DIR
#   Onboarding done, FRIENDS friends with real pictures (from DATA_DIR) and
#   backend ids (so one profile listener each), and a private runtime folder.
# nookling_env HOME STORE
#   Sets nookling_env_command to the env command that runs a program with
#   that home and the embedded store at STORE: "${nookling_env_command[@]}" CMD.
make_bench_home() {
  local home=$1 friends=$2 data=$3
  mkdir -p "$home/.local/share/Perchly" "$home/.config/Nookling" "$home/.cache" "$home/run"
  chmod 700 "$home/run"
  printf '[General]\nPerchly_onboardingCompleted=true\n' >"$home/.config/Nookling/Nookling.conf"
  python3 - "$friends" "$data" >"$home/.local/share/Perchly/friends.json" <<'PY'
import base64, json, os, sys, uuid
count, data = int(sys.argv[1]), sys.argv[2]
photos = sorted(f for f in os.listdir(data) if f.endswith(".png"))
friends = []
for i in range(count):
    with open(os.path.join(data, photos[i % len(photos)]), "rb") as f:
        picture = base64.b64encode(f.read()).decode()
    friends.append({"id": str(uuid.uuid4()).upper(), "name": "Friend %d" % i,
                    "imageData": picture, "bgColor": ["none", "red", "blue"][i % 3],
                    "remoteUserId": str(uuid.uuid4()).upper(), "presenceState": "active",
                    "status": "here"})
json.dump(friends, sys.stdout, separators=(",", ":"))
PY
}

nookling_env() {
  local home=$1 store=$2
  nookling_env_command=(env HOME="$home" XDG_DATA_HOME="$home/.local/share"
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
    NOOKLING_BACKEND_URL="sqlite:$store")
}
