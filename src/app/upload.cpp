#include "app/upload.h"

#include "app/methods.h"
#include "app/texts.h"

namespace kelvo {

void UploadCommands::bind(MethodTable& t) {
  t.addAdmin("UploadPackage", &UploadCommands::UploadPackage);
  t.addAdmin("TestUploadConnection", &UploadCommands::TestUploadConnection);
  t.addAdmin("ProbeUploadFingerprint", &UploadCommands::ProbeUploadFingerprint);
}

Status uploadPackage(App&, const Ctx&, const AdminSettings&) {
  return fail("Выгрузка ещё не поддерживается этой сборкой Kelvo Admin");
}

Status UploadCommands::UploadPackage() {
  return fail(texts::kNotInThisBuild);
}

Result<std::string> UploadCommands::TestUploadConnection() {
  return fail(texts::kNotInThisBuild);
}

Result<std::string> UploadCommands::ProbeUploadFingerprint() {
  return fail(texts::kNotInThisBuild);
}

}  // namespace kelvo
