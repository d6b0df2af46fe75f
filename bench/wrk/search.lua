-- POST /v1/memory/search: a short text and an embedding of the service's
-- dimension, k 10. Arguments: bearer token, embedding dimension, run tag.
local common = dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "common.lua")

local headers, dim, run
local counter = 0

function setup(thread) common.number_thread(thread) end

function init(args)
  headers = common.headers(args[1])
  dim = tonumber(args[2])
  run = args[3]
end

function request()
  counter = counter + 1
  local seed = common.seed(run, counter)
  local body = '{"query":"' .. common.text(seed, 24) .. '","k":10,"embedding":' .. common.embedding(seed, dim) .. '}'
  return wrk.format("POST", "/v1/memory/search", headers, body)
end
