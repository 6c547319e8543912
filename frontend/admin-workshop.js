'use strict';
// Workshop page of the administrator screen.
const KelvoWorkshop = {
  progress() {},
  setBusy() {},
};
