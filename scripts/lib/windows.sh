# Shared by the Windows build and its Wine checks (sourced, not run).
# Needs: triplet, cache (the Windows cache folder).

# Under `set -e` a failed step ends a script without a word; this names the
# script, the line and the command, on standard error and standard output
# (a CI log may keep only one of them).
set -E
trap '_failed=$?; echo "${0##*/}: line $LINENO: \"$BASH_COMMAND\" failed with status $_failed" | tee /dev/stderr' ERR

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
# seconds, so a booted template is kept in the cache and copied.
wine_prefix_ready() {
  local template
  template=$cache/wine-prefix-$(wine --version | tr -c 'A-Za-z0-9.\n' '_')
  rm -rf "$WINEPREFIX"
  if [ -f "$template/.complete" ]; then
    cp -a "$template" "$WINEPREFIX"
    rm -f "$WINEPREFIX/.complete"
    return
  fi
  local t
  t=$(date +%s)
  quiet_unless_failing wineboot -i
  wineserver -w
  echo "wine: booted a fresh prefix in $(( $(date +%s) - t )) s"
  if mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
    rm -rf "$template.tmp"
    cp -a "$WINEPREFIX" "$template.tmp" && touch "$template.tmp/.complete" && rm -rf "$template" &&
      mv "$template.tmp" "$template"
  fi
}

# DLLs every Windows computer has (or Wine provides as Windows does).
windows_system_dll() {
  case "${1,,}" in
    kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll|comdlg32.dll|\
    winspool.drv|ws2_32.dll|mpr.dll|userenv.dll|netapi32.dll|version.dll|winmm.dll|uxtheme.dll|\
    dwmapi.dll|imm32.dll|shlwapi.dll|setupapi.dll|d3d9.dll|d3d11.dll|dxgi.dll|dwrite.dll|d2d1.dll|\
    authz.dll|msvcrt.dll|bcrypt.dll|ntdll.dll|shcore.dll|wtsapi32.dll|comctl32.dll|iphlpapi.dll|\
    api-ms-win-*) return 0 ;;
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
