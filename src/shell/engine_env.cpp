/*
 * Records the values that engine settings replace in an environment, and later rebuilds the
 * earlier environment from that record. set_for_engine_only writes record and setting into a
 * child's environment; the child reads them back through take. Call take before
 * set_unless_present, whose settings leave no note and would otherwise stay in the returned
 * environment.
 */
#include "shell/engine_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtGlobal>
#include <optional>
#include <string>

namespace halvern::shell {

void set_for_engine_only(Environment& env, std::string_view name, std::string_view value) {
  // A missing or unparsable note yields an empty object, so recording starts afresh.
  const QJsonDocument noted =
      QJsonDocument::fromJson(QByteArray::fromStdString(env.get(ENGINE_ONLY_NOTE).value_or("")));
  QJsonObject notes = noted.object();
  const QString key = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  // A second setting of the same variable keeps the person's value from the first.
  if (!notes.contains(key)) {
    const std::optional<std::string> person = env.get(name);
    // Null means the variable was unset, which stays distinct from an empty string.
    notes.insert(key, person ? QJsonValue(QString::fromStdString(*person)) : QJsonValue());
  }
  env.set(ENGINE_ONLY_NOTE, QJsonDocument(notes).toJson(QJsonDocument::Compact).toStdString());
  env.set(name, value);
}

Environment person_environment_of(const Environment& started) {
  const std::optional<std::string> raw = started.get(ENGINE_ONLY_NOTE);
  const QJsonObject notes =
      QJsonDocument::fromJson(QByteArray::fromStdString(raw.value_or(""))).object();
  Environment person = started;
  person.remove(ENGINE_ONLY_NOTE);
  for (auto note = notes.begin(); note != notes.end(); ++note) {
    const std::string name = note.key().toStdString();
    // Empty names and names with '=' cannot name a variable. One absent from `started` is skipped,
    // so a variable removed since is not brought back.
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
