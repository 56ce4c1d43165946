#!/usr/bin/env bash
# Builds tests/windows/import_consumer.c, which needs no C runtime, as a
# user of icrw.dll would: with the headers of INCLUDE_DIR, linked through
# one import library alone (never LoadLibrary), by the linker that reads it:
#
#   import-consumer.sh ARCH LIBRARY INCLUDE_DIR OUT_EXE
#
#   ARCH     i686 or x86_64
#   LIBRARY  icrw.lib: clang for the *-pc-windows-msvc target and lld-link,
#            as MSVC's tools build, with a kernel32.lib made here;
#            libicrw.dll.a: MinGW's gcc and ld
#
# The program runs beside icrw.dll and prints "icrw import consumer ok".
set -euo pipefail
arch=$1 library=$2 include=$3 out=$4
source_file=$(cd "$(dirname "$0")/.." && pwd)/tests/windows/import_consumer.c
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $(basename "$library") in
  icrw.lib)
    # The three kernel32 functions the program calls, decorated as the
    # 32-bit stdcall names are.
    if [[ $arch == i686 ]]; then
      machine=i386 kill=-k names=(GetStdHandle@4 WriteFile@20 ExitProcess@4)
    else
      machine=i386:x86-64 kill="" names=(GetStdHandle WriteFile ExitProcess)
    fi
    printf 'LIBRARY kernel32.dll\nEXPORTS\n' >"$work/kernel32.def"
    printf '%s\n' "${names[@]}" >>"$work/kernel32.def"
    # shellcheck disable=SC2086
    llvm-dlltool -m "$machine" $kill -d "$work/kernel32.def" -l "$work/kernel32.lib"
    # -O1: without optimisation clang calls memset for the zeroed buffers.
    clang --target="$arch-pc-windows-msvc" -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror \
      -I"$include" -c "$source_file" -o "$work/consumer.obj"
    lld-link /nologo /entry:consumer_start /subsystem:console /nodefaultlib /out:"$out" \
      "$work/consumer.obj" "$library" "$work/kernel32.lib"
    ;;
  libicrw.dll.a)
    # ld takes the entry's symbol as it is: a 32-bit C name has an underscore.
    entry=consumer_start
    [[ $arch == i686 ]] && entry=_consumer_start
    "$arch-w64-mingw32-gcc" -ffreestanding -nostdlib -O1 -Wall -Wextra -Werror -I"$include" "$source_file" \
      "$library" -lkernel32 -e "$entry" -o "$out"
    ;;
  *)
    echo "import-consumer: $library is neither icrw.lib nor libicrw.dll.a" >&2
    exit 2
    ;;
esac
