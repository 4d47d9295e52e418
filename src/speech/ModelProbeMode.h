#pragma once

#include <memory>
#include <string>
#include <vector>

#include "speech/ModelProbeRunner.h"
#include "speech/ParakeetModelBackend.h"
#include "speech/ParakeetTranscriber.h"
#include "support/Executor.h"
#include "support/UserDefaults.h"

namespace murmly {

// The production transcriber for `model`: the speech engine through `backend`.
std::shared_ptr<ParakeetTranscriber> makeParakeetTranscriber(std::shared_ptr<ParakeetModelBackend> backend,
                                                             SpeechModelDescriptor model);

// The active speech model as a launch resolves it from the settings: the stored choice when the
// built-in catalogue has it, else the catalogue's default entry.
SpeechModelDescriptor resolveActiveSpeechModel(UserDefaults& defaults);

// The "--model-probe" launch mode on the main executor: builds the speech-model store and the
// transcriber as a normal launch does (the engine offline, so only explicit download steps
// fetch anything), runs `steps` and answers exit status 0, also when steps failed. Audio files
// are decoded with decodeAudioFile.
Task<int> runModelProbeMode(Executor& main, std::vector<ModelProbeRunner::Step> steps);

}  // namespace murmly
