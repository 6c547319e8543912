'use strict';
// Hosting card of the administrator screen.
const KelvoUploadView = {
  fill() {},
};
