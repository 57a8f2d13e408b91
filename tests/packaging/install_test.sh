#!/bin/bash
# Installs the build into a fresh prefix and checks it as a user of the installed tree meets it:
# exactly the designed files, versioned libraries behind their SONAME links that export exactly
# their designed names, a pellago that runs from the prefix, and the examples built once with
# pkg-config alone and once through find_package(Pellago), with no path into the source tree.
# The examples land in WORK/pkg-config and WORK/cmake, where the example host test runs them.
#
#   install_test.sh SOURCE_DIR BUILD_DIR WORK LIBDIR VERSION C_COMPILER GENERATOR
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3 libdir=$4 version=$5 cc=$6 generator=$7
prefix=$work/prefix
fail() {
    echo "error: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/home" "$work/pkg-config"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"

# ---- the installed files ----
expected="bin/pellago
include/pellago/pellago_downloader.h
include/pellago/velkor.h
$libdir/cmake/Pellago/PellagoConfig.cmake
$libdir/cmake/Pellago/PellagoConfigVersion.cmake
$libdir/cmake/Pellago/PellagoTargets-CONFIG.cmake
$libdir/cmake/Pellago/PellagoTargets.cmake
$libdir/libPellagoDownloader.so
$libdir/libPellagoDownloader.so.1
$libdir/libPellagoDownloader.so.$version
$libdir/libVelkorAPI.so
$libdir/libVelkorAPI.so.1
$libdir/libVelkorAPI.so.$version
$libdir/pkgconfig/pellago-downloader.pc
$libdir/pkgconfig/velkor.pc"
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||; s|PellagoTargets-[a-z]*\.cmake$|PellagoTargets-CONFIG.cmake|' | LC_ALL=C sort)
if [ "$actual" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
    diff <(printf '%s\n' "$expected" | LC_ALL=C sort) <(printf '%s\n' "$actual") >&2 || true
    fail "the installed files differ from the designed ones"
fi

# ---- each library: name links, SONAME, exports ----
for lib in VelkorAPI PellagoDownloader; do
    base=$prefix/$libdir/lib$lib.so
    [ "$(readlink "$base")" = "lib$lib.so.1" ] || fail "lib$lib.so does not point to lib$lib.so.1"
    [ "$(readlink "$base.1")" = "lib$lib.so.$version" ] ||
        fail "lib$lib.so.1 does not point to lib$lib.so.$version"
    soname=$(objdump -p "$base.$version" | awk '$1 == "SONAME" {print $2}')
    [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib.so.$version has SONAME '$soname'"
done
"$source_dir/kernel/api/check_exports.sh" "$prefix/$libdir/libVelkorAPI.so.$version" \
    "$source_dir/kernel/api/exports.txt"
"$source_dir/wrapper/check_exports.sh" "$prefix/$libdir/libPellagoDownloader.so.$version" \
    "$source_dir/kernel/api/velkor_exports.inc"

# ---- pellago runs from the prefix (its libraries found through its RUNPATH) ----
runpath=$(objdump -p "$prefix/bin/pellago" | awk '$1 == "RUNPATH" {print $2}')
[ "$runpath" = "\$ORIGIN/../$libdir" ] || fail "pellago has RUNPATH '$runpath'"
PELLAGO_HOME=$work/home "$prefix/bin/pellago" --help >/dev/null

# ---- an upgrade: the install folder holds another build's kernel, the new one is loaded ----
# The first start writes the kernel the wrapper carries. Then the folder's kernel is swapped for
# an older build (a stand-in that lacks the five VLK_Proxy_ functions and does nothing): it is
# kept, and the next start writes this build's kernel beside it and loads that one, so a
# torrent can be made. A third start finds both and writes and says nothing.
home=$work/upgrade-home
kernel_image=$build_dir/wrapper/PellagoUtil.so
PELLAGO_HOME=$home "$prefix/bin/pellago" --version >/dev/null 2>"$work/upgrade-1.err"
cmp -s "$home/PellagoUtil.so" "$kernel_image" || fail "the first start did not write the kernel"
[ ! -s "$work/upgrade-1.err" ] || fail "the first start said: $(cat "$work/upgrade-1.err")"
sed -n 's/^VLK_EXPORT_ENTRY(\(VLK_[A-Za-z0-9_]*\))$/int \1(void) { return 0; }/p' \
    "$source_dir/kernel/api/velkor_exports.inc" | grep -v ' VLK_Proxy_' >"$work/older-kernel.c"
"$cc" -shared -fPIC -o "$work/older-kernel.so" "$work/older-kernel.c"
install -m 0644 "$work/older-kernel.so" "$home/PellagoUtil.so"
head -c 100000 /dev/urandom >"$work/upgrade-data.bin"
PELLAGO_HOME=$home "$prefix/bin/pellago" make "$work/upgrade-data.bin" -o "$work/upgrade.torrent" \
    -t http://127.0.0.1:1/announce >/dev/null 2>"$work/upgrade-2.err" ||
    fail "after the upgrade the old kernel is still used: $(cat "$work/upgrade-2.err")"
[ -s "$work/upgrade.torrent" ] || fail "no torrent made after the upgrade"
cmp -s "$home/PellagoUtil.so" "$work/older-kernel.so" || fail "the kernel there was replaced"
new_kernel=$(find "$home" -maxdepth 1 -name 'PellagoUtil-*.so')
if [ -z "$new_kernel" ] || ! cmp -s "$new_kernel" "$kernel_image"; then
    fail "the new kernel was not written beside the old one"
fi
grep -q "kept as it is" "$work/upgrade-2.err" ||
    fail "the upgrade was not told: $(cat "$work/upgrade-2.err")"
listing=$(ls "$home")
PELLAGO_HOME=$home "$prefix/bin/pellago" --version >/dev/null 2>"$work/upgrade-3.err"
[ ! -s "$work/upgrade-3.err" ] || fail "the third start said: $(cat "$work/upgrade-3.err")"
[ "$(ls "$home")" = "$listing" ] || fail "the third start wrote into the install folder"

# ---- the examples, built with pkg-config only ----
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
for module in velkor pellago-downloader; do
    [ "$(pkg-config --modversion "$module")" = "$version" ] || fail "$module is not version $version"
done
build_with_pkg_config() {  # example, module
    # shellcheck disable=SC2046
    "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/pkg-config/$1" \
        "$source_dir/examples/$1.c" $(pkg-config --cflags --libs "$2") \
        -Wl,-rpath,"$(pkg-config --variable=libdir "$2")"
}
build_with_pkg_config single_download pellago-downloader
build_with_pkg_config torrent_info velkor

# ---- the examples, built through find_package(Pellago) ----
cmake -S "$source_dir/examples" -B "$work/cmake" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log"
cmake --build "$work/cmake" >>"$work/cmake.log"
echo "installed tree and examples: ok"
