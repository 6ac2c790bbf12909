# Sanitizer builds. WSBRIDGE_SANITIZE picks one instrumented variant of the
# whole tree (library, binary and tests alike, so the bridge the end-to-end
# tests start is instrumented too):
#   ""        no instrumentation (the default)
#   address   AddressSanitizer + UndefinedBehaviorSanitizer; undefined behaviour
#             stops the process like a memory error does
#   thread    ThreadSanitizer
# Included from the top-level CMakeLists.txt before any target is defined, so
# the flags below reach every target.
set(WSBRIDGE_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE WSBRIDGE_SANITIZE PROPERTY STRINGS "" address thread)

if(WSBRIDGE_SANITIZE STREQUAL "")
  return()
elseif(WSBRIDGE_SANITIZE STREQUAL "address")
  # Without vptr: that check probes each vtable it has not seen before through
  # a pipe(2), so in a process out of descriptors (which the fault tests cause
  # on purpose) it reports "invalid vptr" on sound objects and stops the
  # process. It also loads its suppression file lazily, which needs a
  # descriptor too, so it cannot be suppressed there either.
  set(wsbridge_sanitizer_flags
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(WSBRIDGE_SANITIZE STREQUAL "thread")
  set(wsbridge_sanitizer_flags -fsanitize=thread -fno-omit-frame-pointer)
else()
  message(FATAL_ERROR "WSBRIDGE_SANITIZE must be empty, \"address\" or \"thread\", not \"${WSBRIDGE_SANITIZE}\"")
endif()

if(WSBRIDGE_FUZZ)
  # The fuzz targets bring their own -fsanitize=fuzzer,address,undefined.
  message(FATAL_ERROR "WSBRIDGE_SANITIZE and WSBRIDGE_FUZZ are separate builds; enable one of them")
endif()

add_compile_options(${wsbridge_sanitizer_flags})
add_link_options(${wsbridge_sanitizer_flags})

if(WSBRIDGE_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence;
  # the fences in question live in Asio's headers, not in our code.
  add_compile_options(-Wno-tsan)
endif()

message(STATUS "wsbridge: sanitizer build '${WSBRIDGE_SANITIZE}': ${wsbridge_sanitizer_flags}")
