#pragma once
// The desktop services the application composes its parts from, picked in this one place: the
// composition root asks for them here and hands them on, so nothing above names which
// implementation it runs against.

#include <memory>
#include <string>

#include "platform/desktop/faces/audio_input.hpp"
#include "platform/desktop/faces/notification_center.hpp"
#include "platform/desktop/faces/permissions.hpp"
#include "platform/desktop/faces/text_recognition.hpp"
#include "platform/desktop/system/pasteboard.hpp"

namespace pelto::desktop {

struct DesktopServices {
  std::shared_ptr<NotificationCenter> notifications;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<Permissions> permissions;
};

// The process's services; on this machine the in-memory stand-ins.
DesktopServices desktop_services();

// The process's recogniser: Tesseract over the installed language models.
std::shared_ptr<TextRecognizer> text_recognizer();

// The default audio input: PELTO_AUDIO_INPUT names a WAV file the default device plays (as
// 32-bit floats); unset, or unreadable, there is no input device.
std::shared_ptr<AudioHost> audio_host_from_environment();

// Names the application's bundle to the services: the real notification centre reads it from
// the bundle, the stand-in, which has none to read, is told.
void name_application_bundle(const std::string& identifier);

// The automation library's command-line program started again in its permission roles, from
// the executable of the process that asks: the helper prompts for the one permission its
// environment names and answers one JSON reply on standard output; the guide shows the user
// what to grant while it holds the lock it inherited. Each returns the process's exit status;
// on this machine the stand-ins run, which keep a record for tests beside the permission store.
int run_permission_helper();
int run_permission_guide();

// Called last before the process exits. The real desktop's applications are not the
// process's and go on; the stand-in's are its children, which are killed and collected here.
void end_desktop_services();

}  // namespace pelto::desktop
