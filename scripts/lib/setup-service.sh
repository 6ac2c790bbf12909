# shellcheck shell=bash
# Installing a Debian package that ships a system service (haproxy) for a test,
# without that service starting. Source it:  . "$root/scripts/lib/setup-service.sh"

# setup_without_service PACKAGE [SETUP_ARG...]
# Runs scripts/setup SETUP_ARG... (from the repository root). When PACKAGE is
# not installed yet, Debian's package would start its service with the default
# configuration: while scripts/setup installs it, a policy-rc.d that refuses
# every start keeps it down (unless the machine already has such a policy, as
# containers do), and the service is not enabled for the next boot either.
# Sets an EXIT trap while it runs, and clears it again.
setup_without_service() {
  local package="$1" was_installed=yes policy=/usr/sbin/policy-rc.d
  shift
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || was_installed=no
  if [ "$was_installed" = no ] && [ ! -e "$policy" ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\n# quillmere-wsbridge %s: no service starts while it installs %s\nexit 101\n' \
      "$(basename "$0")" "$package" >"$policy"
    chmod 755 "$policy"
    # shellcheck disable=SC2064  # the path is fixed now
    trap "rm -f '$policy'" EXIT
    scripts/setup "$@"
    rm -f "$policy"
    trap - EXIT
  else
    scripts/setup "$@"
  fi
  if [ "$was_installed" = no ] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable "$package.service" >/dev/null 2>&1 || true
  fi
}
