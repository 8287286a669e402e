"""Result values and counters of the product family."""
