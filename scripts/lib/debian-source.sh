# Shared by the scripts that build libraries from Debian's source packages
# (scripts/linux-deps, scripts/windows-deps); sourced, not run.
#
# A caller sets ds_name (its name, for messages), ds_cache (the cache folder)
# and ds_suites (the Debian suites it fetches from), then:
#
#   ds_need_packages PKG...        build machine's packages, installed when missing
#   ds_open_cache                  the cache folder, locked for this build
#   ds_update_or_offline MANIFEST  the suites' lists; without the mirror, the newest
#                                  complete prefix of the same MANIFEST serves (and ends the script)
#   ds_versions SUITE NAME=GLOB... version[NAME]: the newest of SUITE, of the series GLOB
#   ds_prefix MANIFEST             prefix, stamp, work, logs of that exact MANIFEST; ends
#                                  the script with the prefix when it is complete
#   ds_fetch SUITE NAME...         the source packages, unpacked in src[NAME]
#   ds_run LOG COMMAND...          COMMAND's output to a log, shown when it fails
#   ds_finish MANIFEST             stamps the prefix, prunes old ones, prints the prefix
#
# The prefix is the last line of stdout; progress goes to stderr. Every cache
# key holds the caller's and this file's hashes.

# Progress goes to stderr; stdout (fd 3) carries only the prefix, at the end.
exec 3>&1 1>&2

ds_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/debian-source.sh
ds_jobs=$(nproc)
ds_stamp_name=.complete

ds_log() { printf '%s: %s\n' "$ds_name" "$*" >&2; }
ds_die() {
  ds_log "$*"
  exit 1
}

ds_installed_version() { dpkg-query -W -f='${Version}' "$1"; }
# 1:1.10.0+ds-0.4 -> 1.10.0
ds_upstream_version() { sed -E 's/^[0-9]+://; s/-[^-]*$//; s/[+~].*$//' <<<"$1"; }
ds_hash() { sha256sum <"$1" | cut -d' ' -f1; }

ds_need_packages() {
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || ds_die "missing packages: ${missing[*]}; run as root to install them"
  ds_log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

ds_open_cache() {
  mkdir -p "$ds_cache" || ds_die "cannot make the cache $ds_cache (set ${ds_cache_variable:-its variable})"
  exec 9>"$ds_cache/.lock"
  # One build at a time per cache; a second caller waits and then finds it done.
  flock 9
}

# --- Private apt configuration -----------------------------------------------

# The URIs of the machine's entry for its own release's main (deb822 first,
# then the one-line format of older installs), and its keyring when it names
# one. The same mirror serves the other suites.
ds_mirror_entry() {
  local suite
  suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null)
  suite=${suite:-bookworm}
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -r "$f" ]; then
    awk -v suite="$suite" '
      function has(list, word,   n, a, i) {
        n = split(list, a, /[ \t]+/)
        for (i = 1; i <= n; i++) if (a[i] == word) return 1
        return 0
      }
      BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = comps = key = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          split(line, kv, /:[ \t]*/)
          field = tolower(kv[1]); value = substr(line, length(kv[1]) + 2)
          sub(/^[ \t]+/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") suites = value
          else if (field == "components") comps = value
          else if (field == "enabled") enabled = tolower(value)
          else if (field == "signed-by") key = value
        }
        if (enabled != "no" && (has(types, "deb") || has(types, "deb-src")) &&
            has(suites, suite) && has(comps, "main")) {
          print uris; print key; exit
        }
      }' "$f"
  fi
  if [ -r /etc/apt/sources.list ]; then
    awk -v suite="$suite" '
      /^[ \t]*deb(-src)?[ \t]/ {
        key = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        uri = $i; s = $(i + 1)
        for (j = i + 2; j <= NF; j++) if ($j == "main" && s == suite) { print uri; print key; exit }
      }' /etc/apt/sources.list
  fi
}

# One apt configuration a suite, in the cache: apt then sees only that
# suite's sources, so a name has one series in it.
ds_aptdir() { printf '%s/apt-%s' "$ds_cache" "$1"; }

ds_apt_setup() {
  local suite=$1 aptdir entry uris keyring
  aptdir=$(ds_aptdir "$suite")
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  mapfile -t entry < <(ds_mirror_entry | head -n 2)
  uris=${ZOLT_DEBIAN_MIRROR:-${entry[0]:-}}
  [ -n "$uris" ] || ds_die "no main entry of this release in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list (set ZOLT_DEBIAN_MIRROR)"
  keyring=${entry[1]:-}
  {
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$uris" "$suite"
    # A single keyring file is carried over (Debian's holds the keys of the
    # next release too); an inline key or none leaves apt to its trusted keys.
    if [ -n "$keyring" ] && [ -f "$keyring" ]; then
      printf 'Signed-By: %s\n' "$keyring"
    fi
  } >"$aptdir/sources.list.d/debian-src.sources.new"
  mv "$aptdir/sources.list.d/debian-src.sources.new" "$aptdir/sources.list.d/debian-src.sources"
  # The machine's apt.conf.d still applies (proxies, date checks), but not its
  # hooks, which would act on the machine's own lists after our update.
  cat >"$aptdir/apt.conf" <<'EOF'
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
EOF
}

# ds_apt SUITE apt-get|apt-cache ARGS...: apt with the suite's private configuration.
ds_apt() {
  local aptdir
  aptdir=$(ds_aptdir "$1")
  local tool=$2
  shift 2
  "$tool" -c "$aptdir/apt.conf" \
    -o Dir::Etc::sourcelist=/dev/null \
    -o Dir::Etc::sourceparts="$aptdir/sources.list.d" \
    -o Dir::State::Lists="$aptdir/lists" \
    -o Dir::State::extended_states="$aptdir/extended_states" \
    -o Dir::Cache="$aptdir/cache" "$@"
}

# --- Cache ---------------------------------------------------------------------

# Offline: the newest complete prefix whose stamp holds every line of MANIFEST
# (what is known without the mirror), whatever source versions it had.
ds_offline_prefix() {
  local manifest=$1 best='' stamp line ok
  for stamp in "$ds_cache"/deps-*/"$ds_stamp_name"; do
    [ -f "$stamp" ] || continue
    ok=1
    while IFS= read -r line; do
      grep -qxF -- "$line" "$stamp" || {
        ok=
        break
      }
    done <<<"$manifest"
    [ -n "$ok" ] || continue
    if [ -z "$best" ] || [ "$stamp" -nt "$best" ]; then best=$stamp; fi
  done
  [ -n "$best" ] && dirname "$best"
}

ds_update_or_offline() {
  local manifest=$1 suite log prefix
  for suite in $ds_suites; do
    ds_apt_setup "$suite"
    log=$(ds_aptdir "$suite")/update.log
    if ! ds_apt "$suite" apt-get update --error-on=any -qq >"$log" 2>&1; then
      cat "$log" >&2
      if prefix=$(ds_offline_prefix "$manifest"); then
        ds_log "the mirror cannot be reached; using the newest complete prefix"
        ds_done "$prefix"
      fi
      ds_die "the mirror cannot be reached and no complete prefix of these scripts is cached"
    fi
  done
}

declare -A version=() src=()

# ds_versions SUITE NAME=GLOB...: the newest version of each source package in
# SUITE; the builds are written for one upstream series each, so another one
# stops here rather than half-works.
ds_versions() {
  local suite=$1 field value name v spec
  shift
  local names=()
  for spec in "$@"; do names+=("${spec%%=*}"); done
  while read -r field value; do
    case $field in
      Package:) name=$value ;;
      Version:)
        if [ -z "${version[$name]:-}" ] || dpkg --compare-versions "$value" gt "${version[$name]}"; then
          version[$name]=$value
        fi
        ;;
    esac
  done < <(ds_apt "$suite" apt-cache showsrc --only-source "${names[@]}" | grep -E '^(Package|Version):')
  for spec in "$@"; do
    name=${spec%%=*}
    v=${version[$name]:-}
    [ -n "$v" ] || ds_die "no source package $name in $suite main"
    # shellcheck disable=SC2053 # the series is a glob on purpose
    [[ $v == ${spec#*=} ]] || ds_die "$name $v is not of the series ${spec#*=} this build is written for"
  done
}

# Prints the prefix to the caller's stdout and ends the script.
ds_done() {
  if declare -F ds_on_prefix >/dev/null; then ds_on_prefix "$1"; fi
  printf '%s\n' "$1" >&3
  exit 0
}

ds_prefix() {
  local key
  key=$(sha256sum <<<"$1" | cut -c1-16)
  prefix=$ds_cache/deps-$key
  stamp=$prefix/$ds_stamp_name
  work=$ds_cache/work-$key
  logs=$ds_cache/logs-$key
  [ -f "$stamp" ] && ds_done "$prefix"
  # A prefix without its stamp is the remains of a build that stopped (this
  # one's, or another key's): gone, with its work tree and logs.
  local dir
  for dir in "$ds_cache"/deps-* "$ds_cache"/work-* "$ds_cache"/logs-*; do
    [ -d "$dir" ] || continue
    case $dir in
      */work-*) ;;
      *) if [ -f "$ds_cache/deps-${dir##*-}/$ds_stamp_name" ]; then continue; fi ;;
    esac
    rm -rf "$dir"
  done
  mkdir -p "$prefix" "$work/src" "$logs"
  ds_log "building $prefix ($ds_jobs jobs; logs in $logs)"
}

ds_run() {
  local file=$logs/$1.log
  shift
  printf '+ %s\n' "$*" >>"$file"
  if ! "$@" >>"$file" 2>&1; then
    ds_log "failed: $*"
    ds_log "last lines of $file:"
    tail -n 60 "$file" >&2
    exit 1
  fi
}

ds_fetch() {
  local suite=$1 name fetch=()
  shift
  ds_log "fetching $* ($suite)"
  for name in "$@"; do fetch+=("$name=${version[$name]}"); done
  # apt downloads as its sandbox user where it may write.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work/src"; fi
  (cd "$work/src" && ds_run fetch ds_apt "$suite" apt-get source --download-only "${fetch[@]}")
  for name in "$@"; do
    src[$name]=$work/src/$name
    ds_run unpack dpkg-source -x "$work/src/${name}_${version[$name]#*:}.dsc" "${src[$name]}"
  done
}

ds_finish() {
  rm -rf "$work"
  # Written last: a prefix with its stamp is complete.
  printf '%s\n' "$1" >"$stamp.new"
  mv "$stamp.new" "$stamp"
  # The three newest complete prefixes stay (for other checkouts, and for
  # building without the mirror); older ones go, with their logs.
  find "$ds_cache" -mindepth 2 -maxdepth 2 -path "$ds_cache/deps-*/$ds_stamp_name" -printf '%T@ %h\n' |
    sort -rn | tail -n +4 | cut -d' ' -f2- | while IFS= read -r old; do
    rm -rf "$old" "$ds_cache/logs-${old##*-}"
  done
  ds_log "done"
  ds_done "$prefix"
}
