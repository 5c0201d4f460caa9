#include "shell/engine_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtGlobal>
#include <algorithm>

extern char** environ;

namespace halvern::shell {

void set_for_engine_only(QProcessEnvironment& env, const QString& name, const QString& value) {
  const QString note_name = QString::fromLatin1(ENGINE_ONLY_NOTE);
  QJsonObject notes = QJsonDocument::fromJson(env.value(note_name).toUtf8()).object();
  // A second setting of the same variable keeps the person's value from the first.
  if (!notes.contains(name)) {
    notes.insert(name, env.contains(name) ? QJsonValue(env.value(name)) : QJsonValue());
  }
  env.insert(note_name, QString::fromUtf8(QJsonDocument(notes).toJson(QJsonDocument::Compact)));
  env.insert(name, value);
}

EngineOnlyEnvironment EngineOnlyEnvironment::take() {
  EngineOnlyEnvironment taken;
  const QByteArray raw = qgetenv(ENGINE_ONLY_NOTE);
  qunsetenv(ENGINE_ONLY_NOTE);
  const QJsonObject notes = QJsonDocument::fromJson(raw).object();
  for (char** each = environ; *each; ++each) {
    const QByteArray entry(*each);
    const qsizetype at = entry.indexOf('=');
    if (at <= 0) continue;
    const QByteArray name = entry.left(at);
    const QJsonValue note = notes.value(QString::fromUtf8(name));
    if (note.isNull()) continue;  // ours alone: the person had none
    taken.person_.emplace_back(name,
                               note.isString() ? note.toString().toUtf8() : entry.mid(at + 1));
  }
  return taken;
}

void EngineOnlyEnvironment::set_unless_present(const char* name, const char* value) {
  if (qEnvironmentVariableIsSet(name)) return;
  qputenv(name, value);
}

void EngineOnlyEnvironment::restore() {
  std::vector<QByteArray> now;
  for (char** each = environ; *each; ++each) {
    const QByteArray entry(*each);
    const qsizetype at = entry.indexOf('=');
    if (at > 0) now.push_back(entry.left(at));
  }
  for (const QByteArray& name : now) {
    const bool person = std::any_of(person_.begin(), person_.end(),
                                    [&](const auto& kept) { return kept.first == name; });
    if (!person) qunsetenv(name.constData());
  }
  for (const auto& [name, value] : person_) {
    if (qgetenv(name.constData()) != value) qputenv(name.constData(), value);
  }
}

}  // namespace halvern::shell
