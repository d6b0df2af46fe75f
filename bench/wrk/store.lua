-- POST /v1/memory: 1 KiB of text and an embedding of the service's dimension.
-- Arguments: bearer token, embedding dimension, run tag (a small number).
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
  local body = '{"content":"' .. common.text(seed, 1024) .. '","modality":"text","embedding":' ..
      common.embedding(seed, dim) .. '}'
  return wrk.format("POST", "/v1/memory", headers, body)
end
