#include "shell/engine_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtGlobal>
#include <algorithm>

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
  for (auto it = notes.begin(); it != notes.end(); ++it) {
    if (it.value().isString()) {
      taken.note(it.key().toUtf8(), it.value().toString().toUtf8());
    } else if (it.value().isNull()) {
      taken.note(it.key().toUtf8(), std::nullopt);
    }
  }
  return taken;
}

void EngineOnlyEnvironment::set_unless_present(const char* name, const char* value) {
  if (qEnvironmentVariableIsSet(name)) return;
  note(name, std::nullopt);
  qputenv(name, value);
}

void EngineOnlyEnvironment::note(QByteArray name, std::optional<QByteArray> person_value) {
  const bool known = std::any_of(notes_.begin(), notes_.end(),
                                 [&](const auto& noted) { return noted.first == name; });
  if (!known) notes_.emplace_back(std::move(name), std::move(person_value));
}

void EngineOnlyEnvironment::restore() {
  for (const auto& [name, value] : notes_) {
    if (value) {
      qputenv(name.constData(), *value);
    } else {
      qunsetenv(name.constData());
    }
  }
  notes_.clear();
}

}  // namespace halvern::shell
