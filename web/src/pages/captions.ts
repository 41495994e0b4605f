// Live captions page (filled in by its own work).
const root = document.getElementById('captions');
if (root) root.dataset.ready = 'true';
