#!/usr/bin/env bash
# Fuzzes the request decoder with libFuzzer for a bounded time.
#   scripts/fuzz_request_decoder.sh [seconds, default 60] [extra libFuzzer flags]
# Needs clang++ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# Boost.JSON. Findings are written to build-fuzz/findings/; a finding becomes
# a case in velmorinth_service/tests/api_decode_hostile_test.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
out=build-fuzz
mkdir -p "$out/corpus" "$out/findings"
sources=(
  velmorinth_service/fuzz/request_decode_fuzz.cpp
  velmorinth_service/src/api/json_reader.cpp
  velmorinth_service/src/api/body.cpp
  velmorinth_service/src/api/query.cpp
  velmorinth_service/src/api/requests_store.cpp
  velmorinth_service/src/api/requests_change.cpp
  velmorinth_service/src/api/requests_query.cpp
  velmorinth_service/src/api/requests_persona.cpp
  velmorinth_service/src/api/requests_profile.cpp
  brain_core/src/core/text/json_text.cpp
  brain_core/src/core/text/utf8.cpp
)
if [[ ! -x "$out/request_decode_fuzz" || -n "$(find "${sources[@]}" velmorinth_service/src/api -newer "$out/request_decode_fuzz" -print -quit)" ]]; then
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Ivelmorinth_service/src -Ibrain_core/src "${sources[@]}" -lboost_json -o "$out/request_decode_fuzz"
fi
# Seeds: a few valid bodies of the records the target reads.
printf '%s' '{"content":"a","modality":"text","tags":["x"],"context":{"k":[1,2.5]},"embedding":[0.5,-1]}' > "$out/corpus/store"
printf '%s' '{"memories":[["b","text",[0.1],null,["x"],null,null,null,null,null,null,null,null]]}' > "$out/corpus/bulk"
printf '%s' '{"query":"q","k":10,"filters":{"min_valence":-0.5,"tags":["a"]},"debug":true}' > "$out/corpus/search"
printf '%s' '{"reason":"r","options":[true,null,false,null,true,null,null]}' > "$out/corpus/forget"
printf '%s' '{"name":"n","role":"r","goal":"g","protocol":[{"action":"a","payload":"p"},["b",null,null]]}' > "$out/corpus/spawn"
exec "$out/request_decode_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=4096 \
  -artifact_prefix="$out/findings/" -print_final_stats=1 "$@"
