# Install rules for everything besides the binary, and the Debian package.
#
#   cmake -S . -B /tmp/build-pkg -DCMAKE_BUILD_TYPE=Release -DWSBRIDGE_BUILD_TESTS=OFF
#   cmake --build /tmp/build-pkg --target quillmere-wsbridge
#   (cd /tmp/build-pkg && cpack -G DEB)
#
# The package installs under /usr (binary in /usr/bin), the systemd units in
# /usr/lib/systemd/system and the environment file, a conffile, as
# /etc/default/quillmere-wsbridge. The binary target installs itself
# (apps/quillmere-wsbridge/CMakeLists.txt).

if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()  # built as part of another project: leave packaging to it
endif()

set(WSBRIDGE_PACKAGE_MAINTAINER "Quillmere wsbridge developers <wsbridge@quillmere.invalid>"
    CACHE STRING "Maintainer field of the Debian package (Name <address>)")

set(_wsbridge_deploy "${PROJECT_SOURCE_DIR}/deploy")
set(_wsbridge_doc "share/doc/${PROJECT_NAME}")

# systemd units. /usr/lib/systemd/system is the package location on
# merged-/usr Debian (12 and later) and is searched everywhere else too.
install(FILES
  "${_wsbridge_deploy}/systemd/quillmere-wsbridge.service"
  "${_wsbridge_deploy}/systemd/quillmere-wsbridge@.service"
  DESTINATION lib/systemd/system)

# The environment file the units read. Absolute on purpose: it belongs in
# /etc whatever the prefix; it is listed as a conffile below, so dpkg keeps
# local edits across upgrades.
install(FILES "${_wsbridge_deploy}/systemd/quillmere-wsbridge.default"
  DESTINATION /etc/default
  RENAME quillmere-wsbridge)

# The manual page, compressed as Debian ships them (-n: no name or time
# stamp, so the package is reproducible).
set(_wsbridge_man_src "${_wsbridge_deploy}/man/quillmere-wsbridge.1")
set(_wsbridge_man_gz "${CMAKE_CURRENT_BINARY_DIR}/quillmere-wsbridge.1.gz")
add_custom_command(
  OUTPUT "${_wsbridge_man_gz}"
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh "${_wsbridge_man_src}" "${_wsbridge_man_gz}"
  DEPENDS "${_wsbridge_man_src}"
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(wsbridge_manpage ALL DEPENDS "${_wsbridge_man_gz}")
install(FILES "${_wsbridge_man_gz}" DESTINATION share/man/man1)

# The licence, where Debian keeps every package's: /usr/share/doc/<package>/copyright.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${_wsbridge_doc}"
  RENAME copyright)

# Documentation and example configurations.
install(FILES
  "${PROJECT_SOURCE_DIR}/README.md"
  "${PROJECT_SOURCE_DIR}/docs/deploy.md"
  DESTINATION "${_wsbridge_doc}")
install(FILES
  "${_wsbridge_deploy}/nginx/quillmere-wsbridge.conf"
  "${_wsbridge_deploy}/nginx/README.md"
  DESTINATION "${_wsbridge_doc}/examples/nginx")
install(FILES
  "${_wsbridge_deploy}/kubernetes/quillmere-wsbridge.yaml"
  DESTINATION "${_wsbridge_doc}/examples/kubernetes")
install(FILES
  "${_wsbridge_deploy}/container/Containerfile"
  DESTINATION "${_wsbridge_doc}/examples/container")
install(FILES
  "${_wsbridge_deploy}/prometheus/prometheus.yml"
  "${_wsbridge_deploy}/prometheus/prometheus-kubernetes.yml"
  "${_wsbridge_deploy}/prometheus/quillmere-wsbridge.rules.yml"
  DESTINATION "${_wsbridge_doc}/examples/prometheus")
install(FILES
  "${_wsbridge_deploy}/grafana/quillmere-wsbridge.json"
  DESTINATION "${_wsbridge_doc}/examples/grafana")

# Debian maintainer scripts and the conffile list, copied into the build tree
# so that CPack can take them with the permissions dpkg expects.
set(_wsbridge_control "${CMAKE_CURRENT_BINARY_DIR}/debian-control")
file(MAKE_DIRECTORY "${_wsbridge_control}")
file(WRITE "${_wsbridge_control}/conffiles" "/etc/default/quillmere-wsbridge\n")
foreach(_script IN ITEMS postinst prerm postrm)
  file(COPY "${_wsbridge_deploy}/debian/${_script}"
    DESTINATION "${_wsbridge_control}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quillmere")
set(CPACK_PACKAGE_CONTACT "${WSBRIDGE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket to UDP bridge for game servers")
# The extended description (after the summary line), kept under 80 columns
# as dpkg shows it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[quillmere-wsbridge lets clients that can only open WebSocket connections,
such as web browsers, reach UDP game servers. Each connection names its
server in a JSON handshake; every later binary message carries one
datagram behind a two-byte port.

The package ships a hardened systemd unit, a manual page and an example
nginx configuration for TLS and load balancing.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quillmere-wsbridge_0.1.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WSBRIDGE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_wsbridge_control}/conffiles"
  "${_wsbridge_control}/postinst"
  "${_wsbridge_control}/prerm"
  "${_wsbridge_control}/postrm")

include(CPack)
