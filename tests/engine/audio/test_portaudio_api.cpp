// The PortAudio table bound at run time: every function found in the installed library, and a
// missing or foreign library refused with a message that names it and its package.
#include "core/audio/portaudio_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/audio/audio_backend.hpp"

TEST(PortAudioApi, TheInstalledLibraryProvidesEveryFunction) {
  const core::PortAudioApi api = core::detail::bind_portaudio(core::detail::kPortAudioLibrary);
#define QUILLORY_PORTAUDIO_CHECK(name) EXPECT_NE(api.name, nullptr) << "Pa_" #name;
  QUILLORY_PORTAUDIO_FUNCTIONS(QUILLORY_PORTAUDIO_CHECK)
#undef QUILLORY_PORTAUDIO_CHECK
  EXPECT_STREQ(api.GetErrorText(paNoError), "Success");
  EXPECT_EQ(&core::portaudio_api(), &core::portaudio_api());
}

TEST(PortAudioApi, AnUnusableLibraryIsNamedInTheError) {
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"libportaudio-not-installed.so.2",
       "не удалось загрузить библиотеку PortAudio libportaudio-not-installed.so.2 (нужен пакет libportaudio2): "},
      {"libz.so.1", "в библиотеке PortAudio libz.so.1 нет функций: Pa_Initialize, Pa_Terminate"},
  };
  for (const Case& c : cases) {
    try {
      core::detail::bind_portaudio(c.file);
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const core::AudioError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
}
