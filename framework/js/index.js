export { invoke, listen, emit, setTransport, resetTransport } from './core.js';
export { fetch, FrameworkResponse, ResponseHeaders } from './http.js';
export { Store } from './store.js';
export { NativeFile, fileAt } from './native_file.js';
export {
  openDialog,
  readFile,
  openUrl,
  openPath,
  revealItemInDir,
  getCredential,
  setCredential,
  deleteCredential,
  getName,
  getVersion,
  getIdentifier,
} from './plugins.js';

import { installDropFactory } from './native_file.js';

installDropFactory();
