// The page's whole view of the application shell (see desktop/shell/BRIDGE.md).
// The opener, updater and start-at-login wrappers are loaded on first use:
// `import('./shell/opener')`, `import('./shell/updater')`, `import('./shell/autostart')`.
export { invoke, hasBridge, errorText, programRun, type InvokeArgs, type QorvaBridge } from './bridge';
export { listen, type EventHandler, type Unlisten } from './events';
export { shellFetch, shellFetch as fetch, ShellResponse, encodeBody, abortError, type ShellFetchInit, type ShellBody, type HeaderList } from './http';
export { mainWindow, type Monitor } from './window';
export { getVersion, getName } from './app';
