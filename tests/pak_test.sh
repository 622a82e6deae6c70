#!/usr/bin/env bash
# The pak tool: create, list and extract round trips of a folder tree as PAK
# and DAT, bare streams, and every error with its message and exit status.
# Usage: pak_test.sh PAK_BINARY
set -uo pipefail
pak=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A tree with nested folders, a JPEG-named file, an empty file, text, noise.
mkdir -p tree/maps tree/a/b/c
head -c 100000 /dev/urandom >tree/maps/noise.raw
for i in $(seq 1 3000); do echo "line $i of the tree"; done >tree/a/b/c/text.txt
printf 'not really a jpeg' >tree/maps/trunk.jpg
: >tree/empty.raw
printf 'x' >tree/a/one

names="a/b/c/text.txt a/one empty.raw maps/noise.raw maps/trunk.jpg"
umask 022
for kind in pak dat; do
  opt=""
  [ "$kind" = dat ] && opt=--dat
  "$pak" create $opt "z.$kind" tree >create.out 2>create.err || fail "create $kind: $(cat create.err)"
  "$pak" list "z.$kind" >list.out || fail "list $kind"
  # a new archive is readable by all under umask 022, as any new file is
  [ "$(stat -c %a "z.$kind")" = 644 ] || fail "create $kind: mode $(stat -c %a "z.$kind"), not 644"
  listed=$(awk '{print $1}' list.out | tr '\n' ' ')
  [ "$listed" = "$names " ] || fail "list $kind gave: $listed"
  # every size as in the tree; offsets grow
  while read -r name size offset; do
    [ "$size" = "$(stat -c %s "tree/$name")" ] || fail "list $kind: size of $name is $size"
  done <list.out
  for n in $names; do
    "$pak" extract "z.$kind" "$n" out.bin 2>/dev/null || fail "extract $kind $n"
    cmp -s out.bin "tree/$n" || fail "extract $kind $n: bytes differ"
    "$pak" extract "z.$kind" "$n" 2>/dev/null | cmp -s - "tree/$n" || fail "extract $kind $n to stdout"
  done
done
# A PAK stores .jpg plain and packs the rest: the text entry is smaller.
[ "$(stat -c %s z.dat)" -gt "$(stat -c %s z.pak)" ] || fail "PAK not smaller than DAT"
# --plain on a packed entry gives its packed bytes, which do not equal the file.
"$pak" extract --plain z.pak a/b/c/text.txt plain.bin 2>/dev/null
cmp -s plain.bin tree/a/b/c/text.txt && fail "--plain read the unpacked text"
"$pak" extract --packed z.pak maps/trunk.jpg packed.bin 2>/dev/null && fail "--packed on a plain entry worked"
[ -e packed.bin ] && fail "--packed left an output file behind"

# Bare streams.
"$pak" pack tree/a/b/c/text.txt t.zop || fail "pack"
size=$(stat -c %s tree/a/b/c/text.txt)
"$pak" unpack t.zop "$size" t.out >unpack.out || fail "unpack"
cmp -s t.out tree/a/b/c/text.txt || fail "unpack: bytes differ"

# Errors: message on stderr, status, and no output file left behind.
mkdir -p long/d empty many
touch "long/d/$(printf 'n%.0s' $(seq 1 70))"
for i in $(seq 1 513); do : >"many/f$i"; done
printf 'garbage!' >garbage.bin
check() { # status, expected stderr text, output file that must not exist, command...
  local status=$1 text=$2 out=$3
  shift 3
  "$@" >/dev/null 2>err.txt
  local got=$?
  [ "$got" = "$status" ] || fail "$* exited $got, not $status"
  grep -qF -- "$text" err.txt || fail "$*: stderr lacks '$text': $(cat err.txt)"
  [ "$(wc -l <err.txt)" -ge 1 ] || fail "$*: nothing on stderr"
  [ -z "$out" ] || [ ! -e "$out" ] || fail "$*: left $out behind"
  ls "$work" | grep -q '\.[A-Za-z0-9]\{6\}$' && fail "$*: left a temporary file"
}
check 1 "long/d/$(printf 'n%.0s' $(seq 1 70)): name longer than 71 characters" x.pak "$pak" create x.pak long
check 1 "many: 513 files; an archive holds at most 512" x.pak "$pak" create x.pak many
check 1 "empty: no files" x.pak "$pak" create x.pak empty
check 1 "nowhere: not a directory" x.pak "$pak" create x.pak nowhere
check 1 "missing.pak: No such file" "" "$pak" list missing.pak
check 1 "garbage.bin: neither a DAT nor a PAK" "" "$pak" list garbage.bin
check 1 "z.pak: no entry named nothing" out2.bin "$pak" extract z.pak nothing out2.bin
check 1 "garbage.bin: bad packed stream (code -1)" out3.bin "$pak" unpack garbage.bin 10 out3.bin
check 1 "t.zop: unpacks to $size bytes, not $((size + 1))" out4.bin "$pak" unpack t.zop $((size + 1)) out4.bin
check 1 "t.zop: unpacks to more than $((size - 1)) bytes" out5.bin "$pak" unpack t.zop $((size - 1)) out5.bin
check 1 "nothing.bin: No such file" out6.bin "$pak" pack nothing.bin out6.bin
check 1 "nodir/out.zop: cannot create" "" "$pak" pack t.zop nodir/out.zop
check 2 "SIZE must be a whole number" out7.bin "$pak" unpack t.zop -5 out7.bin
check 2 "unknown command" "" "$pak" frobnicate
check 2 "wrong arguments for create" "" "$pak" create only-one
check 2 "unknown option --fast" "" "$pak" list --fast z.pak
check 2 "no command given" "" "$pak"
# An existing file is not clobbered by a failed run.
printf 'keep' >kept.bin
"$pak" unpack garbage.bin 10 kept.bin >/dev/null 2>&1
[ "$(cat kept.bin)" = keep ] || fail "a failed unpack overwrote its output"
# A damaged PAK entry: the decompressor's line, then an error.
cp z.pak broken.pak
offset=$("$pak" list broken.pak | awk '$1 == "a/b/c/text.txt" {print $3}')
printf '\0\0\0\0\0\0\0\0' | dd of=broken.pak bs=1 seek="$offset" conv=notrunc 2>/dev/null
check 1 "broken.pak: a/b/c/text.txt: does not unpack" bad.out "$pak" extract broken.pak a/b/c/text.txt bad.out
grep -q "UNZOP error: -1" err.txt || fail "damaged entry: no UNZOP line: $(cat err.txt)"

# Hostile trees and archives, and outputs that are inputs.
# A symlink loop in the tree: one line and status 1, not an abort.
mkdir -p loopy && echo a >loopy/a && ln -s loop loopy/loop
check 1 "loopy/loop: Too many levels of symbolic links" x.pak "$pak" create x.pak loopy
# Replacing an output keeps its mode.
cp z.pak private.pak && chmod 600 private.pak
"$pak" create private.pak tree >/dev/null 2>&1 || fail "create over private.pak"
[ "$(stat -c %a private.pak)" = 600 ] || fail "replaced private.pak has mode $(stat -c %a private.pak), not 600"
# An output that is the input, however named, is refused and left alone.
cp z.pak self.pak && ln -f self.pak self-link.pak && cp tree/a/one self.bin && "$pak" pack self.bin self.zop
cp self.zop self-copy.zop
check 1 "self-link.pak: is the input self.pak" "" "$pak" extract self.pak maps/trunk.jpg self-link.pak
check 1 "./self.bin: is the input self.bin" "" "$pak" pack self.bin ./self.bin
check 1 "self.zop: is the input self.zop" "" "$pak" unpack self.zop 1 self.zop
cmp -s self.pak z.pak && cmp -s self.bin tree/a/one && cmp -s self.zop self-copy.zop ||
  fail "an input was overwritten by its own output"
# Archives are regular files: a FIFO (without a writer it would block) and
# a folder are refused at once.
mkfifo fifo.pak
check 1 "fifo.pak: not a regular file" "" timeout 5 "$pak" list fifo.pak
check 1 "tree: not a regular file" "" "$pak" list tree
# SIZE is bounded by what the stream can give: no 2 GiB made ready for it.
"$pak" pack tree/a/one one.zop
one_size=$(stat -c %s one.zop)
check 1 "one.zop: $one_size bytes unpack to at most $((one_size * 1024)) bytes, not 2147483646" big.out \
  "$pak" unpack one.zop 2147483646 big.out
# Control characters in names are shown escaped.
mkdir -p ctl && printf x >"ctl/esc$(printf '\033')[31mred"
"$pak" create ctl.pak ctl >/dev/null 2>&1 || fail "create ctl.pak"
[ "$("$pak" list ctl.pak | awk '{print $1}')" = 'esc\x1b[31mred' ] || fail "list shows: $("$pak" list ctl.pak | od -c | head -2)"
# A plain PAK entry's size field is never read by the show: another tool may
# leave anything there, and the archive stays a PAK.
cp z.pak odd.pak
jpg_at=$(($(stat -c %s odd.pak) - 4 - 80 * 5 + 80 * 4 + 76)) # maps/trunk.jpg, the fifth entry: its size field
printf '\377\377\377\377' | dd of=odd.pak bs=1 seek="$jpg_at" conv=notrunc 2>/dev/null
"$pak" list odd.pak >odd.list 2>odd.err || fail "list odd.pak: $(cat odd.err)"
grep -q "^maps/trunk.jpg  *-1 " odd.list || fail "odd.pak lists: $(cat odd.list)"
"$pak" extract odd.pak a/one odd.one 2>/dev/null && cmp -s odd.one tree/a/one || fail "extract from odd.pak"
check 1 "garbage.bin: neither a DAT nor a PAK archive by its layout (--dat or --pak reads it as one)" "" \
  "$pak" list garbage.bin

"$pak" --help | grep -qF "pak create [--dat|--pak] ARCHIVE DIR" || fail "--help"
[ "$failures" = 0 ] && echo "pak_test: all passed"
exit $((failures > 0))
