#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QObject>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/spawn.h"

class QSocketNotifier;

namespace halvern::tray {

/// One window process, started through start_child (base/spawn.h) like every child of the app,
/// with its standard input and output as pipes to this process and its standard error ours. Its
/// end is noticed by a reaper thread that waits without reaping, so the process id stays its own
/// (a zombie at worst) until this object has reaped it: kill() never reaches a process that
/// took its number since.
class WindowProcess : public QObject {
  Q_OBJECT

 public:
  explicit WindowProcess(QObject* parent = nullptr);
  /// A process that still runs is killed; one that outlives that too is reaped by a thread.
  ~WindowProcess() override;

  /// Starts `start` with its input and output replaced by the pipes. Returns 0, or an error
  /// number when nothing runs. Once only.
  int start(ChildStart start);
  /// Sends `bytes` to its input, in order, without blocking; what it does not read is kept.
  void write(std::string_view bytes);
  /// Closes its input once what was written has gone: it reads the end of its input then.
  void close_input();
  /// Ends it with SIGKILL, unless it has ended already.
  void kill();
  /// Waits up to `ms` for its end and reaps it, reporting that as finished(); true once it has
  /// ended. For a destructor that must not return before its children have gone.
  bool wait_for_end(int ms);

 signals:
  /// Bytes it wrote on its standard output.
  void output(const QByteArray& bytes);
  /// It has ended, with its exit status, or the signal that ended it; after the last output().
  void finished(int code, bool by_signal);

 private:
  void read_output();
  void flush_input();
  void reap();

  pid_t pid_ = -1;
  Fd input_;   // our end of its standard input (non-blocking)
  Fd output_;  // our end of its standard output (non-blocking)
  Fd ended_;   // readable once the reaper saw it end
  QSocketNotifier* output_notifier_ = nullptr;
  QSocketNotifier* input_notifier_ = nullptr;
  QSocketNotifier* ended_notifier_ = nullptr;
  std::string unsent_;
  bool close_input_when_sent_ = false;
};

}  // namespace halvern::tray
