// One running instance per user. The first start takes a lock file and
// listens on a local socket, both in the user's private runtime folder; a
// later start hands its arguments and working folder to the first one over
// that socket and ends.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace qf::app::shell {

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QStringList& args, const QString& working_dir)>;

  // `runtime_dir` holds the lock and the socket; it is created with mode
  // 0700 and refused when another user owns it.
  explicit SingleInstance(QString runtime_dir);
  ~SingleInstance() override;

  // True when this process is the first instance (it now listens and calls
  // `on_second` for every later start). False when another instance runs:
  // the arguments were handed over if it could be reached, and the caller
  // ends with exit code 0 either way.
  bool claim(const QStringList& args, const QString& working_dir, Handler on_second);

  // The default folder: $XDG_RUNTIME_DIR/quillfern, else a per-user folder
  // in the temporary directory.
  static QString default_runtime_dir();

  // Wire form of a hand-over, exposed for tests: count, then each text with
  // a 32-bit big-endian length. decode() refuses anything malformed or over
  // the limits.
  static QByteArray encode(const QStringList& args, const QString& working_dir);
  static bool decode(const QByteArray& bytes, QStringList& args, QString& working_dir);

 private:
  void accept();

  QString dir_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  Handler on_second_;
};

}  // namespace qf::app::shell
