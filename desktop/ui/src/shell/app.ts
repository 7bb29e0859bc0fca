import { invoke } from './bridge';

export const getVersion = () => invoke<string>('shell|app_version');
export const getName = () => invoke<string>('shell|app_name');
