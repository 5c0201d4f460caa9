#include "shell/engine_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtGlobal>
#include <string>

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

Environment person_environment_of(const Environment& started) {
  const std::optional<std::string> raw = started.get(ENGINE_ONLY_NOTE);
  const QJsonObject notes =
      QJsonDocument::fromJson(QByteArray::fromStdString(raw.value_or(""))).object();
  Environment person = started;
  person.remove(ENGINE_ONLY_NOTE);
  for (auto note = notes.begin(); note != notes.end(); ++note) {
    const std::string name = note.key().toStdString();
    if (name.empty() || name.find('=') != std::string::npos || !started.get(name)) continue;
    if (note.value().isString()) {
      person.set(name, note.value().toString().toStdString());
    } else if (note.value().isNull()) {
      person.remove(name);  // ours alone: the person had none
    }
  }
  return person;
}

Environment EngineOnlyEnvironment::take() {
  Environment person = person_environment_of(Environment::of_process());
  qunsetenv(ENGINE_ONLY_NOTE);
  return person;
}

void EngineOnlyEnvironment::set_unless_present(const char* name, const char* value) {
  if (qEnvironmentVariableIsSet(name)) return;
  qputenv(name, value);
}

}  // namespace halvern::shell
