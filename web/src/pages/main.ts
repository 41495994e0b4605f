// Main page. Its screens and flows arrive with their own work; for now it
// only marks itself ready.
import { listenEvent } from '../shell/event';

const root = document.getElementById('app');
if (root) root.dataset.ready = 'true';
void listenEvent('nupi://ping', () => {}).catch(() => {});
