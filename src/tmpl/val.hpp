#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/value.hpp"

namespace vessin::tmpl {

// The part of a list's backing storage beyond its length that a later slice
// expression may still reach, as the language's slices keep their capacity.
struct SliceBacking {
  core::Value Base;  // the whole backing list
  std::size_t Off = 0;
  std::size_t Cap = 0;  // elements reachable from off
};

// A value during execution. It either refers to a value inside the data (the
// data outlives the execution and is never modified) or owns one. Beyond the
// data's kinds it knows "no value" (a default Val), bytes (indexing a string
// yields one) and whether its static type is the empty interface, which only
// changes the wording of errors.
class Val {
 public:
  Val() = default;

  // A reference to v, which must outlive the execution.
  static Val ref(const core::Value& v, bool iface) {
    Val x;
    x.ref_ = &v;
    x.iface_ = iface;
    return x;
  }
  static Val of(core::Value v) {
    Val x;
    x.own_ = std::move(v);
    return x;
  }
  // A complex constant of the template text. It holds its real part as a
  // float, so code that only asks for the kind sees a number; everything
  // that prints, compares or names its type asks isComplex() first.
  static Val complex(double re, double im) {
    Val x = of(core::Value(re));
    x.complex_ = true;
    x.imag_ = im;
    return x;
  }
  static Val byte(uint8_t b) {
    Val x = of(core::Value(static_cast<uint64_t>(b)));
    x.byte_ = true;
    return x;
  }

  // An element of this list or map as a value held in an interface: a
  // reference when this value refers into the data, a copy when it owns its
  // storage (so that the element outlives this value).
  Val child(const core::Value& elem) const {
    if (ref_ != nullptr) return ref(elem, true);
    Val x = of(elem);
    x.iface_ = true;
    return x;
  }

  const core::Value& get() const { return ref_ != nullptr ? *ref_ : own_; }
  const core::Value* operator->() const { return &get(); }

  // False for "no value": a null that is not held in an interface.
  bool valid() const { return iface_ || !get().isNull(); }
  bool isNil() const { return get().isNull(); }
  bool iface() const { return iface_; }
  bool isByte() const { return byte_; }
  bool isComplex() const { return complex_; }
  double real() const { return get().asFloat(); }
  double imag() const { return imag_; }
  void clearIface() { iface_ = false; }
  Val unwrapped() const {
    Val x = *this;
    x.iface_ = false;
    return x;
  }
  Val asIface() const {
    Val x = *this;
    x.iface_ = true;
    return x;
  }

  const std::shared_ptr<const SliceBacking>& backing() const { return backing_; }
  void setBacking(std::shared_ptr<const SliceBacking> b) { backing_ = std::move(b); }

  // The dynamic type's name as %T prints it ("uint8" for a byte, "<nil>" for none).
  std::string typeName() const {
    return byte_ ? "uint8" : complex_ ? "complex128" : get().typeName();
  }
  // The static type: "interface {}" for a value held in an interface.
  std::string staticTypeName() const { return iface_ ? "interface {}" : typeName(); }

 private:
  const core::Value* ref_ = nullptr;
  core::Value own_;
  bool iface_ = false;
  bool byte_ = false;
  bool complex_ = false;
  double imag_ = 0;
  std::shared_ptr<const SliceBacking> backing_;
};

}  // namespace vessin::tmpl
