'use strict';
// Pack console of the administrator screen.
const KelvoPackView = {
  reset() {},
  progress() {},
  setBusy() {},
};
