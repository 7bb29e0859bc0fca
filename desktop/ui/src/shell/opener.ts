import { invoke } from './bridge';

// Page-side wrapper of the shell's URL opener, loaded on first use. The shell opens
// only http, https, mailto and tel addresses and refuses others with "not allowed".
export const openUrl = (url: string) => invoke<null>('shell|opener_open_url', { url });
