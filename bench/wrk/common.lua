-- Request parts shared by the wrk scripts that drive the service's memory
-- routes: texts and embeddings that differ per request (so no store is a
-- near-duplicate of another), and the authenticated JSON headers.
--
-- Seeds: each script numbers its requests per wrk thread; `seed` mixes the
-- run tag, the thread and the request number, so two runs against the same
-- service never repeat a memory.
local M = {}

-- 1,024 pre-formatted coordinates; an embedding picks dim of them in an order
-- drawn from its seed (formatting numbers per request would cost wrk more
-- than the service).
local coords = {}
for i = 1, 1024 do coords[i] = string.format("%.4f", math.sin(i * 12.9898)) end

local words = { "river", "lamp", "garden", "violin", "harbour", "ledger", "orchard", "signal", "meadow", "copper",
  "lantern", "thistle", "granite", "sparrow", "compass", "velvet" }

-- Park-Miller: exact in Lua's doubles (products stay below 2^53).
local function next_state(h) return (h * 48271) % 2147483647 end

local function start_state(seed) return (seed % 2147483646) + 1 end

function M.embedding(seed, dim)
  local parts = {}
  local h = start_state(seed)
  for j = 1, dim do
    h = next_state(h)
    parts[j] = coords[(h % 1024) + 1]
  end
  return "[" .. table.concat(parts, ",") .. "]"
end

-- At least `size` bytes of words drawn from 16,000 ("garden417"), so a
-- query word occurs in under 1 % of the memories, as words of real texts do.
function M.text(seed, size)
  local parts = {}
  local length = -1
  local h = start_state(seed * 7 + 3)
  while length < size do
    h = next_state(h)
    local w = words[(h % #words) + 1] .. (h % 1000)
    parts[#parts + 1] = w
    length = length + #w + 1
  end
  return table.concat(parts, " ")
end

function M.headers(token)
  return { ["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json" }
end

-- Called from each script's setup(): gives every wrk thread its number.
local threads = 0
function M.number_thread(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

function M.seed(run, counter)
  return (tonumber(run) * 100 + thread_number) * 10000000 + counter
end

return M
