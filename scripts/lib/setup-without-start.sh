# shellcheck shell=bash
# Installing a Debian package of a server (haproxy, prometheus...) starts its
# system service with the package's default configuration, which the tests do
# not want running. Source this file:  . "$root/scripts/lib/setup-without-start.sh"

# setup_without_start SERVICE_PACKAGE SETUP_ARG...
# Runs scripts/setup SETUP_ARG... (which should name SERVICE_PACKAGE). When
# that installs SERVICE_PACKAGE, a policy-rc.d that refuses every start keeps
# its service down meanwhile (unless the machine already has such a policy, as
# containers do), and the service is not enabled for the next boot either.
# Run from the repository's root, as root or with sudo.
setup_without_start() {
  local package="$1" policy=/usr/sbin/policy-rc.d made_policy=no was_installed=yes status=0
  local caller_trap
  shift
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || was_installed=no
  if [ "$was_installed" = no ] && [ ! -e "$policy" ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\n# quillmere-wsbridge tests: no service starts while they install %s\nexit 101\n' \
      "$package" >"$policy"
    chmod 755 "$policy"
    made_policy=yes
    # Not left behind by an interrupted install: the caller's trap comes back after it.
    caller_trap=$(trap -p EXIT)
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  scripts/setup "$@" || status=$?
  if [ "$made_policy" = yes ]; then
    rm -f "$policy"
    eval "${caller_trap:-trap - EXIT}"
  fi
  if [ "$was_installed" = no ] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable "$package.service" >/dev/null 2>&1 || true
  fi
  return "$status"
}
