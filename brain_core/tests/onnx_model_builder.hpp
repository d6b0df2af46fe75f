// Writes tiny ONNX model files for tests: a hand-rolled protobuf encoder for
// the few ModelProto, GraphProto, NodeProto, ValueInfoProto and TensorProto
// fields such a model needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brain_core::onnx_test {

// Builds the bytes of an ONNX model by appending protobuf fields to strings. value_info, node and
// f32_tensor each return one finished message, a test puts those into a Graph, and model wraps
// them with the graph name and versions. A nested message is written behind its length, so it must
// be complete before bytes_field embeds it. Integers go out seven bits at a time, lowest first:
// 300 becomes AC 02.
inline void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void key(std::string& out, int field, int wire) { varint(out, static_cast<uint64_t>(field << 3 | wire)); }
// Strings, nested messages and packed floats share this form. An empty value still writes its key
// and a zero length, so the field counts as present.
inline void bytes_field(std::string& out, int field, const std::string& b) {
  key(out, field, 2);
  varint(out, b.size());
  out += b;
}
inline void int_field(std::string& out, int field, uint64_t v) {
  key(out, field, 0);
  varint(out, v);
}

// TensorProto element types, for `elem` in value_info and `cast_to` in node.
constexpr int kFloat = 1;
constexpr int kInt64 = 7;

// ValueInfoProto of a tensor.
inline std::string value_info(const std::string& name, int elem, const std::vector<int64_t>& dims) {
  std::string shape;
  for (int64_t d : dims) {
    std::string dim;
    int_field(dim, 1, static_cast<uint64_t>(d));
    // One submessage per dimension, in order: {2, 3} gives 0A 02 08 02 0A 02 08 03.
    bytes_field(shape, 1, dim);
  }
  std::string tensor;
  int_field(tensor, 1, static_cast<uint64_t>(elem));
  // Written even when `dims` is empty, which declares a scalar rather than a tensor of unknown
  // rank.
  bytes_field(tensor, 2, shape);
  std::string type;
  bytes_field(type, 1, tensor);
  std::string vi;
  bytes_field(vi, 1, name);
  bytes_field(vi, 2, type);
  return vi;
}

// NodeProto; `cast_to` adds the integer attribute "to" (for Cast).
inline std::string node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, int cast_to = -1) {
  std::string n;
  for (const auto& i : inputs) bytes_field(n, 1, i);
  for (const auto& o : outputs) bytes_field(n, 2, o);
  bytes_field(n, 4, op);
  if (cast_to >= 0) {
    std::string attr;
    bytes_field(attr, 1, "to");
    int_field(attr, 3, static_cast<uint64_t>(cast_to));
    int_field(attr, 20, 2);  // AttributeType INT
    bytes_field(n, 5, attr);
  }
  return n;
}

// TensorProto of f32 values.
inline std::string f32_tensor(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& v) {
  std::string t;
  for (int64_t d : dims) int_field(t, 1, static_cast<uint64_t>(d));
  int_field(t, 2, kFloat);
  // The count of `v` is not checked against `dims`; the caller must make them agree.
  std::string packed(v.size() * 4, '\0');
  std::memcpy(packed.data(), v.data(), packed.size());  // little-endian host
  bytes_field(t, 4, packed);
  bytes_field(t, 8, name);
  return t;
}

struct Graph {
  std::vector<std::string> nodes, initializers, inputs, outputs;
};

inline std::string model(const Graph& g) {
  std::string graph;
  // ONNX wants a node after the nodes whose outputs it reads, and the vector's order is kept here.
  for (const auto& n : g.nodes) bytes_field(graph, 1, n);
  bytes_field(graph, 2, "test");
  for (const auto& i : g.initializers) bytes_field(graph, 5, i);
  for (const auto& i : g.inputs) bytes_field(graph, 11, i);
  for (const auto& o : g.outputs) bytes_field(graph, 12, o);
  std::string opset;
  bytes_field(opset, 1, "");
  int_field(opset, 2, 13);
  std::string m;
  int_field(m, 1, 8);  // IR version
  bytes_field(m, 2, "velmorinth-test");
  bytes_field(m, 7, graph);
  bytes_field(m, 8, opset);
  return m;
}

}  // namespace brain_core::onnx_test
