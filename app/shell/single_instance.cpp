/*
 * Lets one run per user hold a lock file and has later runs pass their arguments to it over a
 * local socket. claim decides which side this process is on: the holder listens and accept reads
 * the messages, while a later run sends one message, waits briefly for an answer and is told to
 * end. A message is a 4-byte length followed by the body that encode builds and decode checks,
 * with all numbers in big-endian order. Receiving depends on the Qt event loop, so hand-overs are
 * handled only while it runs.
 */
#include "app/shell/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QtEndian>

#include <unistd.h>

#include "app/platform/private_dir.h"
#include "core/log/log.h"

namespace qf::app::shell {
namespace {

// A hand-over is a few short texts; anything larger is not ours.
constexpr qsizetype kMaxHandOverBytes = 64 * 1024;
constexpr quint32 kMaxArgs = 256;
// Applies to each waiting step on its own, so a later start can spend about 9 seconds on
// connecting, writing and awaiting the answer.
constexpr int kHandOverTimeoutMs = 3000;

// Someone else's folder, or a link, could let them inject links or block
// our start.
bool private_dir(const QString& dir) {
  return platform::ensure_private_dir(std::filesystem::path(QFile::encodeName(dir).toStdString())).has_value();
}

// The length counts UTF-8 bytes, not characters: "é" is written as length 2 and two bytes.
void put_text(QByteArray& out, const QString& text) {
  QByteArray utf8 = text.toUtf8();
  quint32 n = qToBigEndian(static_cast<quint32>(utf8.size()));
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(utf8);
}

// Reads one text at pos and moves pos behind it. The length is compared with the bytes that remain
// before anything is read, so a false length cannot lead past the end. On failure pos may already
// have moved, and the caller has to give up the message.
bool take_text(const QByteArray& in, qsizetype& pos, QString& text) {
  if (in.size() - pos < 4) return false;
  quint32 n = qFromBigEndian<quint32>(in.constData() + pos);
  pos += 4;
  if (n > static_cast<quint32>(in.size() - pos)) return false;
  text = QString::fromUtf8(in.constData() + pos, static_cast<qsizetype>(n));
  pos += n;
  return true;
}

}  // namespace

SingleInstance::SingleInstance(QString runtime_dir) : dir_(std::move(runtime_dir)) {}
SingleInstance::~SingleInstance() = default;

QString SingleInstance::default_runtime_dir() {
  QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QFile::decodeName(runtime) + QStringLiteral("/quillfern");
  // The user id keeps users apart in the shared temporary folder: user 1000 gets "quillfern-1000".
  return QDir::tempPath() + QStringLiteral("/quillfern-") + QString::number(::getuid());
}

// For the arguments "qf" and "a" with folder "/", the body is 4 bytes of count, then 6, 5 and 5
// bytes of texts, 20 in all; claim puts another 4 bytes of length in front.
QByteArray SingleInstance::encode(const QStringList& args, const QString& working_dir) {
  QByteArray out;
  quint32 n = qToBigEndian(static_cast<quint32>(args.size()));
  out.append(reinterpret_cast<const char*>(&n), 4);
  for (const auto& a : args) put_text(out, a);
  put_text(out, working_dir);
  return out;
}

bool SingleInstance::decode(const QByteArray& bytes, QStringList& args, QString& working_dir) {
  if (bytes.size() > kMaxHandOverBytes || bytes.size() < 4) return false;
  quint32 count = qFromBigEndian<quint32>(bytes.constData());
  if (count > kMaxArgs) return false;
  qsizetype pos = 4;
  args.clear();
  for (quint32 i = 0; i < count; ++i) {
    QString text;
    if (!take_text(bytes, pos, text)) return false;
    args << text;
  }
  // The body must end exactly after the folder, so leftover bytes make it invalid. On failure args
  // may be partly filled and must not be used.
  return take_text(bytes, pos, working_dir) && pos == bytes.size();
}

// True means that the caller should go on starting, false that another run holds the lock and this
// one should end, whether or not the hand-over got through.
bool SingleInstance::claim(const QStringList& args, const QString& working_dir, Handler on_second) {
  if (!private_dir(dir_)) {
    // Without a private folder there is no safe hand-over; run on our own.
    qf::log::get("shell").warn("runtime folder is not private; single-instance check skipped");
    return true;
  }
  lock_ = std::make_unique<QLockFile>(dir_ + QStringLiteral("/instance.lock"));
  lock_->setStaleLockTime(0);  // stale means: the holder's process is gone
  QString socket_path = dir_ + QStringLiteral("/instance.sock");
  if (!lock_->tryLock(200)) {
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (socket.waitForConnected(kHandOverTimeoutMs)) {
      QByteArray msg = encode(args, working_dir);
      quint32 n = qToBigEndian(static_cast<quint32>(msg.size()));
      socket.write(reinterpret_cast<const char*>(&n), 4);
      socket.write(msg);
      socket.waitForBytesWritten(kHandOverTimeoutMs);
      socket.waitForReadyRead(kHandOverTimeoutMs);  // the first instance's ack
    }
    return false;
  }
  // Set before listening starts, so the handler is in place for the first connection.
  on_second_ = std::move(on_second);
  // A crashed run leaves its socket file behind, and listening on that name would then fail. This
  // comes after the lock is taken, so a later start never removes the holder's socket.
  QLocalServer::removeServer(socket_path);
  server_ = new QLocalServer(this);
  // Limits the socket to the same user; it has to be set before listen to take effect.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket_path)) {
    qf::log::get("shell").warn("cannot listen for later starts: {}", server_->errorString().toStdString());
    // The lock stays held, so later starts still end, but their arguments do not arrive.
    return true;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
  return true;
}

void SingleInstance::accept() {
  // One signal can stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    // A message may arrive in pieces; the buffer is shared with the read handler and keeps them
    // between its calls.
    auto buffer = std::make_shared<QByteArray>();
    // A client that never finishes its message is dropped.
    QTimer::singleShot(kHandOverTimeoutMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      if (buffer->size() > kMaxHandOverBytes + 4) {
        socket->abort();
        return;
      }
      if (buffer->size() < 4) return;
      quint32 n = qFromBigEndian<quint32>(buffer->constData());
      if (n > static_cast<quint32>(kMaxHandOverBytes)) {
        socket->abort();
        return;
      }
      // With a body length of 20, nothing is decoded until 24 bytes have arrived.
      if (buffer->size() < 4 + static_cast<qsizetype>(n)) return;
      QStringList args;
      QString working_dir;
      bool ok = decode(buffer->mid(4, n), args, working_dir);
      // The answer goes out before the handler runs, so the later start need not wait for it, and
      // it is sent even when decoding failed.
      socket->write("k");
      socket->flush();
      socket->disconnectFromServer();
      if (ok && on_second_) on_second_(args, working_dir);
    });
  }
}

}  // namespace qf::app::shell
