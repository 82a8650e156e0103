import { shell } from '../../../bridge';
import * as commands from '../../../core/commands';

/** Asks the core for the login page address and has the shell open it in the default browser. */
export async function openLoginPage(): Promise<void> {
  const address = await commands.openLogin();
  await shell.openUrl(address);
}

/** Hollowpeak's live keys begin with this; the key fields show it as their placeholder. */
export const KEY_PLACEHOLDER = 'hp_live_…';
