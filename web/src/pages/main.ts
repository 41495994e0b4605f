// Main page script.
import { bootMain } from '../main/app';

const root = document.getElementById('app');
if (root) Object.assign(window, { __nupiMain: bootMain(root) });
