// Permission helper panel page (filled in by its own work).
document.body.dataset.page = 'helper';
