#pragma once

namespace pellucid {

// Holds a flag set for the lifetime of one exchange, also when it ends by an exception.
class TTransferFlag {
 public:
  explicit TTransferFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~TTransferFlag() { flag_ = false; }
  TTransferFlag(const TTransferFlag&) = delete;
  TTransferFlag& operator=(const TTransferFlag&) = delete;

 private:
  bool& flag_;
};

}  // namespace pellucid
