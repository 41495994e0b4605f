// Dictation pill page (filled in by its own work).
document.body.dataset.page = 'pill';
