// Call-offer card page (filled in by its own work).
document.body.dataset.page = 'card';
