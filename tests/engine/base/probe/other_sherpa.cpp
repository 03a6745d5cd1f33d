// other_sherpa.cpp: a library with every function the engine binds from sherpa-onnx, standing
// for a release other than the one the engine's declarations follow.
#define SHERPA_STUB(name) \
  extern "C" __attribute__((visibility("default"))) void* SherpaOnnx##name() { return nullptr; }

extern "C" __attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr() { return "1.12.0"; }
SHERPA_STUB(CreateOfflineRecognizer)
SHERPA_STUB(DestroyOfflineRecognizer)
SHERPA_STUB(CreateOfflineStream)
SHERPA_STUB(DestroyOfflineStream)
SHERPA_STUB(AcceptWaveformOffline)
SHERPA_STUB(DecodeOfflineStream)
SHERPA_STUB(GetOfflineStreamResult)
SHERPA_STUB(DestroyOfflineRecognizerResult)
SHERPA_STUB(CreateOfflineSpeakerDiarization)
SHERPA_STUB(DestroyOfflineSpeakerDiarization)
SHERPA_STUB(OfflineSpeakerDiarizationGetSampleRate)
SHERPA_STUB(OfflineSpeakerDiarizationProcess)
SHERPA_STUB(OfflineSpeakerDiarizationResultGetNumSegments)
SHERPA_STUB(OfflineSpeakerDiarizationResultSortByStartTime)
SHERPA_STUB(OfflineSpeakerDiarizationDestroySegment)
SHERPA_STUB(OfflineSpeakerDiarizationDestroyResult)
