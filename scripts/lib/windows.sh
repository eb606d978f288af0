# Shared by the Windows build and its Wine checks (sourced, not run).
# Needs: triplet, cache (the Windows cache folder).

# Under `set -e` a failed step ends a script without a word; this names the
# script, the line and the command, on standard error and standard output
# (a CI log may keep only one of them). Only the script's own shell speaks:
# in a command substitution the words would become part of its value, and
# the step that uses the value fails (and is named) in turn. The line is
# taken on the trap's first line: on each further one LINENO counts on.
set -E
trap '_failed=$? _line=$LINENO; if [ "$BASH_SUBSHELL" -eq 0 ]; then
  _report="${0##*/}: line $_line: \"$BASH_COMMAND\" failed with status $_failed"
  echo "$_report"
  echo "$_report" >&2
fi' ERR

# Runs a noisy command quietly, but shows what it printed when it fails.
quiet_unless_failing() {
  local out status=0
  out=$("$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "windows: '$*' failed with status $status:" >&2
    printf '%s\n' "$out" | tail -n 40 >&2
  fi
  return "$status"
}

# A Wine prefix of our own at $WINEPREFIX. Booting one takes several
# seconds, so a booted template is kept in the cache and copied. Fails (with
# a word) rather than leave a half-made prefix, also where a caller tests it.
# A prefix names the folder of its server's socket in its file `wineserver`
# (Debian's Wine: /tmp/wine-XXXXXX, made when the prefix first runs). The
# copy does not take the template's: prefixes that shared one folder would
# all fail at once when it goes wrong (Wine refuses one that others can
# read), and a run could not remove it after itself.
wine_prefix_ready() {
  local template version t
  version=$(wine --version) || return 1
  template=$cache/wine-prefix-$(printf '%s' "$version" | tr -c 'A-Za-z0-9.' '_')
  rm -rf "$WINEPREFIX" || return 1
  if [ -f "$template/.complete" ]; then
    cp -a "$template" "$WINEPREFIX" && rm -f "$WINEPREFIX/.complete" "$WINEPREFIX/wineserver" && return 0
    echo "windows: could not copy the Wine prefix $template; booting a fresh one" >&2
    rm -rf "$WINEPREFIX"
  fi
  t=$(date +%s)
  quiet_unless_failing wineboot -i || return 1
  wineserver -w || true
  echo "wine: booted a fresh prefix in $(( $(date +%s) - t )) s"
  if mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
    rm -rf "$template.tmp"
    cp -a "$WINEPREFIX" "$template.tmp" && rm -f "$template.tmp/wineserver" &&
      touch "$template.tmp/.complete" && rm -rf "$template" &&
      mv "$template.tmp" "$template" || echo "windows: could not keep the Wine prefix in $cache" >&2
  fi
  return 0
}

# The Windows path of a Linux path, through the drive Z: that every Wine
# prefix maps to / (what `winepath -w` prints for it). Worked out here rather
# than by winepath: that is a Wine program, and one run inside $(...) as the
# first of a prefix hands the substitution's pipe to the services it starts,
# which keep it open as long as the server lives; such a call was also seen
# to fail now and then.
windows_path() {
  local path
  path=$(realpath -m "$1") || return 1
  printf 'Z:%s\n' "${path//\//\\}"
}

# One Wine server for the whole run of a script, in the foreground of the
# script's session (a server that daemonizes leads a session of its own and
# takes the first pseudo-terminal it opens as its controlling terminal; each
# simulator that ends then hangs it up, which stalls every Wine call while the
# server handles the signal). Persistent, so the volatile HARDWARE key lives
# as long as the run. Needs: work (a folder for its log).
wine_server_pid=""
# True once the server listens: its socket, in the folder the prefix's file
# `wineserver` names, under a name of the prefix's device and inode.
wine_server_listens() {
  local dir dev ino
  dir=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || return 1
  [[ "$dir" == wine-* && "$dir" != */* ]] || return 1
  read -r dev ino < <(stat -c '%d %i' "$WINEPREFIX") || return 1
  local name
  name=$(printf 'server-%x-%x/socket' "$dev" "$ino")
  [ -S "${TMPDIR:-/tmp}/$dir/$name" ] || [ -S "/tmp/$dir/$name" ]
}
wine_server_start() {
  wineserver -k 2>/dev/null || true
  wineserver -f -p >"$work/wineserver.log" 2>&1 &
  wine_server_pid=$!
  # The first client must find the server listening, or it starts one of
  # its own.
  local i
  for i in $(seq 100); do wine_server_listens && break; sleep 0.1; done
  wine_server_listens || echo "wine_server_start: the Wine server is not listening after 10 s" >&2
  # The prefix's first program starts its services, which keep that
  # program's standard output and error while the server lives: the first
  # one writes to a log of its own, so no later pipe is held open by them.
  wine reg query 'HKLM\HARDWARE' >"$work/wine-start.log" 2>&1 </dev/null || true
}

# Ends the server and every process of this prefix. `wineserver -k` alone
# can leave the server or a device host behind (seen after a run cut short);
# one left running keeps the script's output open, and a later prefix that
# gets the deleted one's inode would talk to that stale server.
wine_prefix_stop() {
  local i pid
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k 2>/dev/null || true
  if [ -n "$wine_server_pid" ]; then
    for i in $(seq 50); do kill -0 "$wine_server_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  local environ server_dir
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$$" ] || continue
    if grep -qzxF "WINEPREFIX=$WINEPREFIX" "$environ" 2>/dev/null; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  server_dir=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
  if [[ "$server_dir" == wine-* && "$server_dir" != */* ]]; then
    rm -rf "${TMPDIR:-/tmp}/$server_dir" "/tmp/$server_dir"
  fi
  return 0
}

# DLLs every Windows computer has (or Wine provides as Windows does).
windows_system_dll() {
  case "${1,,}" in
    kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll|comdlg32.dll|\
    winspool.drv|ws2_32.dll|mpr.dll|userenv.dll|netapi32.dll|version.dll|winmm.dll|uxtheme.dll|\
    dwmapi.dll|imm32.dll|shlwapi.dll|setupapi.dll|d3d9.dll|d3d11.dll|dxgi.dll|dwrite.dll|d2d1.dll|\
    authz.dll|msvcrt.dll|bcrypt.dll|ntdll.dll|shcore.dll|wtsapi32.dll|comctl32.dll|iphlpapi.dll|\
    api-ms-win-*) return 0 ;;
    # What a .NET assembly's header names; the .NET runtime provides it.
    mscoree.dll) return 0 ;;
  esac
  return 1
}

# Every DLL that the programs and DLLs in FOLDER (and its plugin folders)
# import, and those import in turn, must be in FOLDER or be part of
# Windows. Prints the imports found; fails naming the first one missing.
check_windows_imports() {
  local folder=$1 file dll
  declare -A seen=()
  local queue=()
  mapfile -t queue < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \))
  local imports=()
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for dll in $($triplet-objdump -p "$file" | awk '/DLL Name:/ {print $3}'); do
      [ -n "${seen[${dll,,}]:-}" ] && continue
      seen[${dll,,}]=1
      imports+=("$dll")
      if [ -e "$folder/$dll" ]; then
        queue+=("$folder/$dll")
      elif ! windows_system_dll "$dll"; then
        echo "windows: $dll is imported by $(basename "$file") but not shipped in $folder" >&2
        return 1
      fi
    done
  done
  printf '%s\n' "${imports[@]}" | sort -f | tr '\n' ' '
  echo
}

# Runs a command in a fresh network namespace that has only loopback up,
# where the system allows one (else on loopback all the same, saying so).
in_loopback_namespace() {
  if unshare -rn true 2>/dev/null; then
    unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    echo "windows: this system refuses network namespaces (unshare -rn); running on loopback all the same" >&2
    "$@"
  fi
}

# A module-definition file (.def) of a DLL's C interface: the functions that
# HEADER declares with MACRO at the start of a line, for a Visual Studio user's
# `lib /def:`. Fails naming a declared function the DLL does not export.
c_interface_def() {
  local dll=$1 header=$2 macro=${3:-VEXO_LASER_C_API} name status=0
  local -A exported=()
  while read -r name; do exported[$name]=1; done < <($triplet-objdump -p "$dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^\t\[/ {print $NF; next} {t = 0}')
  printf 'LIBRARY %s\r\nEXPORTS\r\n' "$(basename "$dll")"
  while read -r name; do
    if [ -z "${exported[$name]:-}" ]; then
      echo "windows: $(basename "$header") declares $name, which $(basename "$dll") does not export" >&2
      status=1
    fi
    printf '    %s\r\n' "$name"
  done < <(sed -n "s/^$macro [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p" "$header")
  return "$status"
}
