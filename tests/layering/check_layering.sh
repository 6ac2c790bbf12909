#!/usr/bin/env bash
# The wall between the pure libraries and the I/O ones: no source in a pure
# folder includes an Asio or Beast header or a header of an I/O folder. And no
# source at all includes a library's private header (a detail/ or impl/
# folder, a *_impl.hpp), which may change with any upgrade of the library.
# Usage: check_layering.sh SRC_DIR
set -uo pipefail
src=${1:?usage: check_layering.sh SRC_DIR}
pure=(base wire controls config metrics webrtc quic webtransport)
status=0
for folder in "${pure[@]}"; do
  hits=$(grep -n -E '#include [<"](boost/(asio|beast)|io/|service/)' -r "$src/$folder" --include='*.?pp')
  if [ -n "$hits" ]; then
    echo "layering: the pure folder $folder includes I/O headers:"
    echo "$hits"
    status=1
  fi
done
hits=$(grep -n -E '#include <[^>]*(/detail/|/impl/|_impl\.hpp)[^>]*>' -r "$src" --include='*.?pp')
if [ -n "$hits" ]; then
  echo "layering: sources include a library's private header:"
  echo "$hits"
  status=1
fi
[ $status -eq 0 ] && echo "layering: ok (${pure[*]} stay pure; no private library header)"
exit $status
