/*
 * Runs a one-connection socket listener on its own thread. The constructor blocks until Serve
 * reports whether listen succeeded. Serve keeps each decoded record in records_ and can write an
 * answer after each one. Records and the destructor join the thread before records_ is read, so
 * only one thread touches it at a time.
 */
#include "TestListener.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace testsupport {

TestListener::TestListener(const QString& path, bool answer) : path_(path), answer_(answer) {
  std::promise<bool> ready;
  std::future<bool> listening = ready.get_future();
  thread_ = std::thread(&TestListener::Serve, this, std::move(ready));
  listening_ = listening.get();
}

TestListener::~TestListener() { Records(); }

const std::vector<handoff::HandoffRecord>& TestListener::Records() {
  if (thread_.joinable()) thread_.join();
  return records_;
}

void TestListener::Serve(std::promise<bool> ready) {
  QLocalServer server;
  // Clears a leftover socket at path_ so that listen does not fail on it.
  QLocalServer::removeServer(path_);
  ready.set_value(server.listen(path_));
  // Each blocking wait gives up after 10 s; returning ends the thread, which is what lets
  // Records() return.
  if (!server.isListening() || !server.waitForNewConnection(10000)) return;
  QLocalSocket* connection = server.nextPendingConnection();
  handoff::RecordReader reader;
  while (connection->state() == QLocalSocket::ConnectedState && connection->waitForReadyRead(10000)) {
    const QByteArray bytes = connection->readAll();
    reader.Feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    handoff::HandoffRecord record;
    while (reader.Next(record)) {
      records_.push_back(record);
      if (!answer_) continue;
      const std::string reply = handoff::EncodeAnswer();
      connection->write(reply.data(), static_cast<qint64>(reply.size()));
      connection->waitForBytesWritten(10000);
    }
  }
}

}  // namespace testsupport
