// The DOS run-time error numbers that a failed step raises, and the exception that
// carries one to the run's execution-error handler.
#ifndef CALLDESK_PLATFORM_DOS_ERRORS_H_
#define CALLDESK_PLATFORM_DOS_ERRORS_H_

#include <exception>

namespace calldesk {

/// Error numbers recorded in ERROR.LOG and explained in ERROR.DOC.
enum ErrorNumber : int {
  kErrInvalidArgument = 5,
  kErrOverflow = 6,
  kErrOutOfMemory = 7,
  kErrIndexRange = 9,
  kErrDivisionByZero = 11,
  kErrStringSpace = 14,
  kErrBadFileNumber = 52,
  kErrFileNotFound = 53,
  kErrBadFileMode = 54,
  kErrFileAlreadyOpen = 55,
  kErrDeviceIo = 57,
  kErrDiskFull = 61,
  kErrInputPastEnd = 62,
  kErrBadFileName = 64,
  kErrTooManyFiles = 67,
  kErrDeviceUnavailable = 68,
  kErrPermissionDenied = 70,
  kErrDiskNotReady = 71,
  kErrDiskMedia = 72,
  kErrPathFileAccess = 75,
  kErrPathNotFound = 76,
};

class ExecutionError : public std::exception {
 public:
  explicit ExecutionError(int number) : number_(number) {}
  int number() const { return number_; }
  const char* what() const noexcept override { return "calldesk execution error"; }

 private:
  int number_;
};

[[noreturn]] inline void RaiseError(int number) { throw ExecutionError(number); }

/// A failure to write one of the run's own files (reply file, run log, journal):
/// the disk or the device failed, not the message being answered.
class OutputError : public ExecutionError {
 public:
  using ExecutionError::ExecutionError;
};

[[noreturn]] inline void RaiseOutputError(int number) { throw OutputError(number); }

/// Maps an errno value from a failed file operation to its error number.
int ErrorNumberFromErrno(int err);

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_DOS_ERRORS_H_
