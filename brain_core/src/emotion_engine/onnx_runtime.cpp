// Binding to the ONNX Runtime C interface.
//
// The library exports one entry point, OrtGetApiBase, returning two function
// pointers: GetApi(version) and GetVersionString(). GetApi returns a table of
// function pointers whose order is fixed across releases (new functions are
// only appended), so a function is reached by its position in the table.
// Every function returns an OrtStatus pointer: null for success, otherwise
// an object whose message is read and which is then released. The positions
// used here all exist since version 1 of the table, which is what we ask for.
// When the library is opened, a status object is created and read back to
// check that the table has the expected layout before anything else is called.
#include "emotion_engine/onnx_runtime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace brain_core {

namespace {

// Opaque runtime objects.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

// Values of the runtime's enumerations that we pass or compare.
constexpr int kErrorFail = 1;             // ORT_FAIL
constexpr int kLoggingLevelWarning = 2;   // ORT_LOGGING_LEVEL_WARNING
constexpr int kGraphOptimizeAll = 99;     // ORT_ENABLE_ALL
constexpr int kArenaAllocator = 1;        // OrtArenaAllocator
constexpr int kMemTypeDefault = 0;        // OrtMemTypeDefault
constexpr int kOnnxTypeTensor = 1;        // ONNX_TYPE_TENSOR
constexpr int kElementFloat = 1;          // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
constexpr int kElementInt64 = 7;          // ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
constexpr uint32_t kApiVersion = 1;

// The library fills this struct, so the order and types of the two pointers must match its own
// layout.
struct OrtApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

// Positions in the function table.
enum Slot : size_t {
  // Zero-based indexes into the table. The compiler cannot check them: a wrong number would fetch
  // a pointer to some other function. The probe made at load time goes through slots 0, 1, 2 and
  // 93 only.
  kCreateStatus = 0,
  kGetErrorCode = 1,
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kGetValueType = 67,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

}  // namespace

// Typed copies of the table entries in use. The member order here is free, since from_table fills
// each one by its slot number, but every signature must match the library's function because calls
// go through these types.
struct OnnxRuntime::Api {
  OrtStatus* (*CreateStatus)(int code, const char* msg);
  int (*GetErrorCode)(const OrtStatus*);
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int level, const char* logid, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs,
                    size_t input_len, const char* const* output_names, size_t output_len, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, size_t* out);
  OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t data_len,
                                               const int64_t* shape, size_t shape_len, int type, OrtValue** out);
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*GetValueType)(const OrtValue*, int* out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseEnv)(OrtEnv*);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);

  // Reads the table as an array of pointer-sized slots and copies out the ones named in Slot.
  // Nothing is called here, so it can run before the layout has been checked.
  static Api from_table(const void* table) {
    const auto* slots = static_cast<void* const*>(table);
    Api a{};
    // Casts the raw slot to the type of the member it is assigned to, so the member's declaration
    // alone decides how the function is called.
    auto bind = [&](auto& fn, Slot s) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(slots[s]); };
    bind(a.CreateStatus, kCreateStatus);
    bind(a.GetErrorCode, kGetErrorCode);
    bind(a.GetErrorMessage, kGetErrorMessage);
    bind(a.CreateEnv, kCreateEnv);
    bind(a.CreateSession, kCreateSession);
    bind(a.Run, kRun);
    bind(a.CreateSessionOptions, kCreateSessionOptions);
    bind(a.SetSessionGraphOptimizationLevel, kSetSessionGraphOptimizationLevel);
    bind(a.SessionGetInputCount, kSessionGetInputCount);
    bind(a.SessionGetOutputCount, kSessionGetOutputCount);
    bind(a.SessionGetInputName, kSessionGetInputName);
    bind(a.SessionGetOutputName, kSessionGetOutputName);
    bind(a.CreateTensorWithDataAsOrtValue, kCreateTensorWithDataAsOrtValue);
    bind(a.GetTensorMutableData, kGetTensorMutableData);
    bind(a.GetTensorElementType, kGetTensorElementType);
    bind(a.GetTensorShapeElementCount, kGetTensorShapeElementCount);
    bind(a.GetTensorTypeAndShape, kGetTensorTypeAndShape);
    bind(a.GetValueType, kGetValueType);
    bind(a.CreateCpuMemoryInfo, kCreateCpuMemoryInfo);
    bind(a.AllocatorFree, kAllocatorFree);
    bind(a.GetAllocatorWithDefaultOptions, kGetAllocatorWithDefaultOptions);
    bind(a.ReleaseEnv, kReleaseEnv);
    bind(a.ReleaseStatus, kReleaseStatus);
    bind(a.ReleaseMemoryInfo, kReleaseMemoryInfo);
    bind(a.ReleaseSession, kReleaseSession);
    bind(a.ReleaseValue, kReleaseValue);
    bind(a.ReleaseTensorTypeAndShapeInfo, kReleaseTensorTypeAndShapeInfo);
    bind(a.ReleaseSessionOptions, kReleaseSessionOptions);
    return a;
  }

  // Turns a returned status into a Status, releasing it.
  Status check(OrtStatus* s) const {
    if (s == nullptr) return ok_status();
    const char* msg = GetErrorMessage(s);
    std::string text = msg != nullptr ? msg : "unknown ONNX Runtime error";
    // The message belongs to the status object, so it has been copied into text before this
    // release.
    ReleaseStatus(s);
    return fail(std::move(text));
  }
};

namespace {

// Owns a runtime object and releases it through the table.
template <class T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

}  // namespace

OnnxRuntime::~OnnxRuntime() {
  // The environment and the library stay for the life of the process: a
  // runtime is only destroyed at exit, and unloading the library then races
  // its own thread pools' shutdown.
}

// Gives an empty string when the library supplied no version function or that function returned
// null.
std::string OnnxRuntime::version() const {
  const char* v = version_string_ != nullptr ? version_string_() : nullptr;
  return v != nullptr ? v : "";
}

// The lock is held through the whole opening, so two threads asking for the same library cannot
// both open it and create two environments. It also guards the static table list inside the
// lambda.
Result<std::shared_ptr<const OnnxRuntime>> OnnxRuntime::load(const std::string& library) {
  static std::mutex mu;
  static std::map<std::string, Result<std::shared_ptr<const OnnxRuntime>>> loaded;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = loaded.find(library); it != loaded.end()) return it->second;

  auto open = [&]() -> Result<std::shared_ptr<const OnnxRuntime>> {
    // RTLD_NOW resolves the library's undefined functions at once, so an unresolved one fails here
    // as an error value rather than at a later call. RTLD_LOCAL keeps its symbols from being used
    // to resolve libraries loaded afterwards.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // Read straight after the failed dlopen, because a later dl call may replace the message.
      const char* why = ::dlerror();
      return fail("ONNX Runtime library " + library + " could not be loaded: " + (why != nullptr ? why : "unknown"));
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
    // A missing entry point, a null base, a null GetApi and a refused version all end as a null
    // table, so the single test below covers them.
    const void* table = base != nullptr && base->GetApi != nullptr ? base->GetApi(kApiVersion) : nullptr;
    if (table == nullptr) {
      ::dlclose(handle);
      return fail("ONNX Runtime library " + library + " does not offer the expected interface");
    }
    // The constructor is private, which rules out make_shared. The shared_ptr must exist before
    // shared_from_this is used by the create functions.
    std::shared_ptr<OnnxRuntime> rt(new OnnxRuntime());
    rt->library_ = handle;
    rt->version_string_ = base->GetVersionString;
    // Holding each Api through a unique_ptr keeps its address fixed when the vector grows, so the
    // api_ pointers of runtimes loaded earlier stay valid.
    static std::vector<std::unique_ptr<Api>> tables;  // live for the process, like the library
    tables.push_back(std::make_unique<Api>(Api::from_table(table)));
    rt->api_ = tables.back().get();
    const Api& api = *rt->api_;

    // Layout check: a status made by the table must read back through it.
    OrtStatus* probe = api.CreateStatus(kErrorFail, "velmorinth layout probe");
    // The order of the tests matters: the null check comes first, and the message is compared only
    // once the error code has read back as 1.
    const bool layout_ok = probe != nullptr && api.GetErrorCode(probe) == kErrorFail &&
                           std::strcmp(api.GetErrorMessage(probe), "velmorinth layout probe") == 0;
    if (probe != nullptr) api.ReleaseStatus(probe);
    if (!layout_ok) return fail("ONNX Runtime library " + library + " has an unexpected interface layout");

    OrtEnv* env = nullptr;
    if (Status s = api.check(api.CreateEnv(kLoggingLevelWarning, "velmorinth", &env)); !s) return fail(s.error());
    rt->env_ = env;
    return std::shared_ptr<const OnnxRuntime>(std::move(rt));
  };
  auto result = open();
  // Failures are stored as well as successes. For a success, the stored shared_ptr keeps the
  // runtime alive even when no session or caller holds it.
  loaded.emplace(library, result);
  return result;
}

// A non-empty name is final: if that library fails, the default names are not tried. When both
// defaults fail, the error returned is the one for "libonnxruntime.so.1".
Result<std::shared_ptr<const OnnxRuntime>> OnnxRuntime::open(const std::optional<std::string>& named) {
  if (named.has_value() && !named->empty()) return load(*named);
  auto first = load("libonnxruntime.so.1");
  if (first) return first;
  auto second = load("libonnxruntime.so");
  if (second) return second;
  return fail(first.error());
}

std::optional<std::string> OnnxRuntime::library_from_environment() {
  const char* named = std::getenv("ORT_DYLIB_PATH");
  // A variable that is set but empty counts as not set, so the caller goes on to the default
  // names.
  if (named == nullptr || *named == '\0') return std::nullopt;
  return std::string(named);
}

Result<OnnxSessionOptions> OnnxRuntime::create_session_options() const {
  OrtSessionOptions* raw = nullptr;
  if (Status s = api_->check(api_->CreateSessionOptions(&raw)); !s) return fail(s.error());
  OnnxSessionOptions options;
  // The options hold a reference to the runtime because their destructor releases the handle
  // through its function table.
  options.runtime_ = shared_from_this();
  options.options_ = raw;
  return options;
}

OnnxSessionOptions::OnnxSessionOptions(OnnxSessionOptions&& o) noexcept
    : runtime_(std::move(o.runtime_)), options_(o.options_) {
  // Clearing the source leaves one owner, so the handle is released once. The source's runtime_ is
  // null after the move, and its destructor does not touch it because options_ is null too.
  o.options_ = nullptr;
}

OnnxSessionOptions::~OnnxSessionOptions() {
  if (options_ != nullptr) runtime_->api_->ReleaseSessionOptions(static_cast<OrtSessionOptions*>(options_));
}

// Must not be called on a moved-from object, whose runtime_ is null and is dereferenced here.
Status OnnxSessionOptions::enable_all_optimizations() {
  const auto& api = *runtime_->api_;
  return api.check(api.SetSessionGraphOptimizationLevel(static_cast<OrtSessionOptions*>(options_), kGraphOptimizeAll));
}

// Loads the model, then reads its input and output names once, so the accessors and run need no
// further queries. Failure at any step returns the runtime's message and no session.
Result<std::unique_ptr<OnnxSession>> OnnxRuntime::create_session(const OnnxSessionOptions& options,
                                                                 const std::filesystem::path& model) const {
  const Api& api = *api_;
  OrtSession* raw = nullptr;
  if (Status s = api.check(api.CreateSession(static_cast<const OrtEnv*>(env_), model.c_str(),
                                             static_cast<const OrtSessionOptions*>(options.options_), &raw));
      !s) {
    return fail(s.error());
  }
  // The wrapper takes over the raw session before the names are read, so an early return below
  // releases it through the destructor.
  std::unique_ptr<OnnxSession> session(new OnnxSession());
  session->runtime_ = shared_from_this();
  session->session_ = raw;

  // This is the runtime's own shared default allocator; it is borrowed and must not be released
  // here.
  OrtAllocator* allocator = nullptr;
  if (Status s = api.check(api.GetAllocatorWithDefaultOptions(&allocator)); !s) return fail(s.error());
  // Serves inputs and outputs alike, as the two pairs of functions have the same signatures. Names
  // are appended in index order, and run depends on that order to match each output to its name.
  auto read_names = [&](auto count_fn, auto name_fn, std::vector<std::string>& out) -> Status {
    size_t count = 0;
    if (Status s = api.check(count_fn(raw, &count)); !s) return s;
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (Status s = api.check(name_fn(raw, i, allocator, &name)); !s) return s;
      out.emplace_back(name != nullptr ? name : "");
      // The runtime allocated the name with this allocator, so it goes back there once copied. A
      // failure to free is ignored, though check still releases its status.
      if (name != nullptr) api.check(api.AllocatorFree(allocator, name)).ok();
    }
    return ok_status();
  };
  if (Status s = read_names(api.SessionGetInputCount, api.SessionGetInputName, session->input_names_); !s) {
    return fail(s.error());
  }
  if (Status s = read_names(api.SessionGetOutputCount, api.SessionGetOutputName, session->output_names_); !s) {
    return fail(s.error());
  }
  return session;
}

// The body runs before the members are destroyed, so runtime_ is still held while the session is
// released.
OnnxSession::~OnnxSession() {
  if (session_ != nullptr) runtime_->api_->ReleaseSession(static_cast<OrtSession*>(session_));
}

// Wraps the inputs as tensors, runs the model for all its outputs, and copies the float results
// out. A failure to build an input or to run fails the whole call; an output that cannot be read
// as floats only leaves its f32 absent.
Result<std::vector<OnnxOutput>> OnnxSession::run(const std::vector<OnnxInt64Input>& inputs) {
  const auto& api = *runtime_->api_;
  OrtMemoryInfo* memory_raw = nullptr;
  if (Status s = api.check(api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &memory_raw)); !s) {
    return fail(s.error());
  }
  // Declared before the tensors, so it is destroyed after them.
  Owned<OrtMemoryInfo> memory(memory_raw, api.ReleaseMemoryInfo);

  // The tensors borrow the callers' buffers; the runtime reads them only.
  std::vector<Owned<OrtValue>> tensors;
  std::vector<const OrtValue*> input_values;
  std::vector<const char*> input_names;
  for (const OnnxInt64Input& in : inputs) {
    OrtValue* tensor = nullptr;
    // The C function takes a non-const pointer, hence the cast. The length passed with it is in
    // bytes: 64 values make 512.
    void* data = const_cast<int64_t*>(in.values.data());
    if (Status s = api.check(api.CreateTensorWithDataAsOrtValue(memory.get(), data, in.values.size() * sizeof(int64_t),
                                                                in.shape.data(), in.shape.size(), kElementInt64,
                                                                &tensor));
        !s) {
      return fail(s.error());
    }
    // Ownership is taken at once, so if a later input fails, the tensors already made are released
    // on return. The two vectors below hold plain pointers for the C call, valid while tensors and
    // inputs live.
    tensors.emplace_back(tensor, api.ReleaseValue);
    input_values.push_back(tensor);
    input_names.push_back(in.name.c_str());
  }

  std::vector<const char*> output_names;
  for (const std::string& n : output_names_) output_names.push_back(n.c_str());
  // Null entries ask the runtime to allocate each output itself, which leaves this function to
  // release them.
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  Status ran = api.check(api.Run(static_cast<OrtSession*>(session_), nullptr, input_names.data(), input_values.data(),
                                 input_values.size(), output_names.data(), output_names.size(), outputs.data()));
  // Outputs are wrapped before the run's status is tested, so any that were set by a failed run
  // are released too. A unique_ptr skips its deleter for entries still null.
  std::vector<Owned<OrtValue>> owned;
  for (OrtValue* v : outputs) owned.emplace_back(v, api.ReleaseValue);
  if (!ran) return fail(ran.error());

  std::vector<OnnxOutput> result;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Position i in outputs matches position i in output_names_, because the names were passed to
    // Run in that order.
    OnnxOutput out{output_names_[i], std::nullopt};
    int kind = 0;
    if (outputs[i] != nullptr && api.check(api.GetValueType(outputs[i], &kind)).ok() && kind == kOnnxTypeTensor) {
      OrtTensorTypeAndShapeInfo* info_raw = nullptr;
      const bool have_info = api.check(api.GetTensorTypeAndShape(outputs[i], &info_raw)).ok();
      // If the query failed, info_raw is still null and there is nothing to release.
      Owned<OrtTensorTypeAndShapeInfo> info(info_raw, api.ReleaseTensorTypeAndShapeInfo);
      int element = 0;
      size_t count = 0;
      void* data = nullptr;
      // The conditions run in order and stop at the first failure. An element type other than
      // 32-bit float ends the chain before any data is touched, and for a count of 0 the data
      // pointer is not requested at all.
      if (have_info && api.check(api.GetTensorElementType(info.get(), &element)).ok() && element == kElementFloat &&
          api.check(api.GetTensorShapeElementCount(info.get(), &count)).ok() &&
          (count == 0 || api.check(api.GetTensorMutableData(outputs[i], &data)).ok())) {
        const float* f = static_cast<const float*>(data);
        // A copy is needed because the runtime's buffer goes away with owned on return. The shape
        // is flattened: a 1 by 8 tensor gives 8 floats. An empty tensor gives a present but empty
        // vector, distinct from an absent one.
        out.f32 = count == 0 ? std::vector<float>{} : std::vector<float>(f, f + count);
      }
    }
    // Added even when f32 is absent, so the result has one entry per declared output, in the
    // model's order.
    result.push_back(std::move(out));
  }
  return result;
}

}  // namespace brain_core
