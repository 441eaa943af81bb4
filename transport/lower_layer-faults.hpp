// Public: the fault injector, the hook through which installed failure models make the
// transport drop datagrams.
//
// Before a datagram is sent and after one is received, the transport asks Should_Fail for
// the direction (SEND or RECEIVE) and then for ANY, and drops the datagram when either answer
// is true; Print_Failed reports each decision when printing is on. With no model installed
// (the programs install none) every answer is false and nothing is printed.
//
// Threads: Should_Fail and Print_Failed may be called from any thread without a lock.
// Set_Fault_Model and Print_Information are meant to run before traffic starts; the module
// state is atomic, so a late call is still free of data races. A model whose Should_Fail
// keeps state must make that state safe for concurrent calls itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "support/debugging.hpp"

namespace lower_layer::faults {

// The kind of operation a model is responsible for; ANY applies to both directions.
enum class Fault_Type : uint8_t { SEND, RECEIVE, ANY };
// The direction that Print_Failed reports.
enum class Fault_Action : uint8_t { SENDING, RECEIVING };

// "SEND", "RECEIVE" or "ANY".
std::string Image(Fault_Type fault_type);

// The parameters of a fault model; concrete models define their own parameter classes.
class Fault_Info {
 public:
  virtual ~Fault_Info() = default;

 protected:
  Fault_Info() = default;
};
// A non-owning, nullable pointer to parameters of any class.
using Fault_Info_CA = Fault_Info*;

// The base model answers false; concrete models derive from it and decide by their own
// rule, usually from their Info.
class Fault_Model {
 public:
  Fault_Model() = default;
  Fault_Model(const Fault_Model&) = delete;
  Fault_Model& operator=(const Fault_Model&) = delete;
  virtual ~Fault_Model() = default;

  // Whether the operation being asked about should fail. May be called from any thread.
  virtual bool Should_Fail() { return false; }

  // The parameters, null at creation; set by Set_Fault_Model.
  Fault_Info_CA Info() const { return info_.load(std::memory_order_acquire); }
  void Set_Info(Fault_Info_CA info) { info_.store(info, std::memory_order_release); }

  // Two models are equal when their Info pointers are equal.
  friend bool operator==(const Fault_Model& left, const Fault_Model& right) {
    return left.Info() == right.Info();
  }

 private:
  std::atomic<Fault_Info_CA> info_{nullptr};
};
// A non-owning, nullable pointer to a model of any class.
using Fault_Model_CA = Fault_Model*;

// The module's trace binding: switch off.
inline constexpr debugging::Module_Trace Trace{"Lower_Layer.Faults", false};

// Installs the model for the fault type (a null model switches the fault type off again)
// and, when the model is not null, sets its Info. Takes ownership of neither: both must
// outlive their installation.
void Set_Fault_Model(Fault_Model_CA model, Fault_Info_CA info, Fault_Type fault_type);
// Switches the report lines of Print_Failed on or off (off at start-up).
void Print_Information(bool on);
// True when a model is installed for the fault type and its Should_Fail answers true.
bool Should_Fail(Fault_Type fault_type);
// When printing is on, one line on standard output:
//   "  ** Failure injector   .   .   .   .   .   (sending): FAILURE"
//   "  ** Failure injector (receiving): CORRECT"
void Print_Failed(bool failed, Fault_Action action);
// The whole decision about one datagram: asks Should_Fail for the direction (SEND for
// SENDING, RECEIVE for RECEIVING), then for ANY, both always, reports with Print_Failed and
// returns whether the datagram is dropped.
bool Drops(Fault_Action action);

}  // namespace lower_layer::faults
