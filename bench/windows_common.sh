# Shared part of the Windows agent benchmarks (sourced after agent_common.sh, not run): the
# cross-built pathvane-agent.exe, its Wine prefix, and an agent_bin that runs it under Wine.
#
# Needs: PV_WINDOWS_AGENT (default build-windows/agent/pathvane-agent.exe), PV_WINEPREFIX
# (default the prefix beside that build).

windows_exe="$(realpath "${PV_WINDOWS_AGENT:-$repo_root/build-windows/agent/pathvane-agent.exe}")"
[ -f "$windows_exe" ] || die "no Windows agent at $windows_exe (scripts/build-windows.sh)"
command -v wine >/dev/null || die "wine missing: scripts/install-deps.sh --windows"
wine_prefix="${PV_WINEPREFIX:-$(dirname "$(dirname "$windows_exe")")/wineprefix}"

# agent_start runs ./pathvane-agent in the agent's folder: for a Windows agent that is a script
# that puts the .exe beside it (its config.json is written beside the executable) and becomes Wine.
wine_agent="$work/wine-agent"
cat >"$wine_agent" <<SCRIPT
#!/bin/sh
cp "$windows_exe" ./pathvane-agent.exe
exec env WINEDEBUG=-all WINEPREFIX="$wine_prefix" wine ./pathvane-agent.exe "\$@"
SCRIPT
chmod +x "$wine_agent"
